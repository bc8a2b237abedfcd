/*
 * Shows the App's accessibility tree to Qt as a root interface with one flat row of children, and
 * turns readers' requests into posted events. While accessibility is active, update_if_active()
 * has a tree built and hands it to publish(), which compares it with the interfaces left from the
 * last tree, creates, updates or deletes them by node id, and then tells Qt what changed. Between
 * updates the interfaces answer from what the adapter stored. Qt's cache owns them, while the
 * adapter keeps raw pointers and removes them in its destructor. A map from window to root id lets
 * qt_a11y_root() find the tree from the window alone.
 */
#include "shell/qt/qt_a11y_bridge.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QGuiApplication>
#include <QWindow>
#include <QtGlobal>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/version.h"
#include "display/a11y_tree.h"
#include "shell/app_events.h"

namespace {

// The switch has no default, so a compiler can warn about a role added to the enum but not here;
// NoRole covers a value outside the enum.
QAccessible::Role qt_role(A11yRole role) {
  switch (role) {
    case A11yRole::Window: return QAccessible::Window;
    case A11yRole::Label: return QAccessible::StaticText;
    case A11yRole::Button: return QAccessible::Button;
    case A11yRole::Slider: return QAccessible::Slider;
  }
  return QAccessible::NoRole;
}

// The names serve both ways: actionNames() hands them out and doAction() compares against them.
// Two actions sharing a name on one node would both run the one listed first. The result is a
// reference, so it must name a string that outlives the call, as Qt's own do.
const QString &qt_action_name(A11yAction action) {
  switch (action) {
    case A11yAction::Click: return QAccessibleActionInterface::pressAction();
    case A11yAction::Focus: return QAccessibleActionInterface::setFocusAction();
    case A11yAction::Increment: return QAccessibleActionInterface::increaseAction();
    case A11yAction::Decrement: return QAccessibleActionInterface::decreaseAction();
  }
  return QAccessibleActionInterface::pressAction();
}

// For events that carry nothing but their type. Qt wants ValueChanged and StateChanged sent
// through their own event classes, which publish() builds itself. The interface must not be null
// and must still be registered, since the event refers to it by id.
void notify(QAccessibleInterface *iface, QAccessible::Event type) {
  QAccessibleEvent event(iface, type);
  QAccessible::updateAccessibility(&event);
}

// The root of each bound window, for its accessibleRoot(); main thread only.
std::map<const QWindow *, QAccessible::Id> &bound_roots() {
  // Ids are stored rather than pointers: looking up the id of a deleted interface gives null,
  // where a pointer would dangle.
  static std::map<const QWindow *, QAccessible::Id> roots;
  return roots;
}

// Declared ahead because the interfaces and the adapter refer to each other; members that need the
// whole adapter are defined below it.
class QtA11yAdapter;

// One node of the published tree, kept while its id is in the tree. It
// answers from the copy of the node it was last given and never reaches
// into the App: an action only posts its request.
class NodeInterface : public QAccessibleInterface, public QAccessibleActionInterface, public QAccessibleValueInterface {
 public:
  NodeInterface(const QtA11yAdapter &adapter, A11yNode node) : adapter_(adapter), node(std::move(node)) {}

  bool isValid() const override { return true; }
  // No QObject stands behind a node, so Qt cannot find its interface through one: it has to be
  // registered by hand, as publish() does.
  QObject *object() const override { return nullptr; }
  QWindow *window() const override;
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
  QAccessibleInterface *parent() const override;
  QAccessibleInterface *child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? QString::fromStdString(node.name) : QString();
  }
  void setText(QAccessible::Text, const QString &) override {}
  QRect rect() const override;
  QAccessible::Role role() const override { return qt_role(node.role); }
  QAccessible::State state() const override;

  // The casts matter: with several bases each part may lie at its own address, and the void
  // pointer carries no type to correct it later. A node without actions or without a range gives
  // null for that interface, so a reader does not offer what the node cannot do.
  void *interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ActionInterface && !node.actions.empty()) {
      return static_cast<QAccessibleActionInterface *>(this);
    }
    if (type == QAccessible::ValueInterface && node.range) return static_cast<QAccessibleValueInterface *>(this);
    return nullptr;
  }

  QStringList actionNames() const override {
    QStringList names;
    for (A11yAction action : node.actions) names << qt_action_name(action);
    return names;
  }
  void doAction(const QString &name) override;
  QStringList keyBindingsForAction(const QString &) const override { return {}; }

  // Without a range this and the three limits below give an invalid QVariant, not zero, which
  // could pass for a real value.
  QVariant currentValue() const override { return node.range ? node.range->value : QVariant(); }
  // A reader's own value is ignored: the model changes only through the
  // actions, which go through its setters and their limits.
  void setCurrentValue(const QVariant &) override {}
  QVariant maximumValue() const override { return node.range ? node.range->maximum : QVariant(); }
  QVariant minimumValue() const override { return node.range ? node.range->minimum : QVariant(); }
  QVariant minimumStepSize() const override { return node.range ? node.range->step : QVariant(); }

 private:
  const QtA11yAdapter &adapter_;

 public:
  // Public because the adapter finds interfaces by node.id and swaps in the new copy when a tree
  // arrives.
  A11yNode node;
};

// The window node: its children are the region nodes of the last tree.
class RootInterface : public QAccessibleInterface {
 public:
  explicit RootInterface(const QtA11yAdapter &adapter) : adapter_(adapter) {}

  bool isValid() const override { return true; }
  QObject *object() const override;
  QWindow *window() const override;
  QAccessibleInterface *focusChild() const override;
  QAccessibleInterface *childAt(int x, int y) const override;
  // Links the window to the application's own interface, so that a reader walking upwards from a
  // node reaches the top.
  QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
  QAccessibleInterface *child(int index) const override;
  int childCount() const override;
  int indexOfChild(const QAccessibleInterface *child) const override;
  QString text(QAccessible::Text t) const override;
  void setText(QAccessible::Text, const QString &) override {}
  QRect rect() const override;
  QAccessible::Role role() const override { return QAccessible::Window; }
  QAccessible::State state() const override;

 private:
  const QtA11yAdapter &adapter_;
};

class QtA11yAdapter : public A11yAdapter, public QAccessible::ActivationObserver {
 public:
  // The root gets its id, role and name here so that it can answer before the first tree. It is
  // registered and bound before the observer is installed and any tree is asked for.
  QtA11yAdapter(QWindow &window, EventProxy proxy) : window_(window), proxy_(std::move(proxy)) {
    root_node_.id = kA11yRootId;
    root_node_.role = A11yRole::Window;
    root_node_.name = kProductName;
    root_id_ = QAccessible::registerAccessibleInterface(new RootInterface(*this));
    bound_roots()[&window_] = root_id_;
    QAccessible::installActivationObserver(this);
    // A reader that listens already asks for no first tree.
    if (QAccessible::isActive()) post(AppEvent::Accessibility{AppEvent::Accessibility::InitialTree{}});
  }

  ~QtA11yAdapter() override {
    // The observer goes first, so that no change of activation reaches an adapter being taken
    // apart; then the map entry, so that the window stops handing out this root. The interfaces
    // hold a reference to the adapter and must not outlive it.
    QAccessible::removeActivationObserver(this);
    bound_roots().erase(&window_);
    for (NodeInterface *node : children_) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(node));
    // Gone already when the window went first.
    QAccessible::deleteAccessibleInterface(root_id_);
  }

  void accessibilityActiveChanged(bool active) override {
    if (active) {
      post(AppEvent::Accessibility{AppEvent::Accessibility::InitialTree{}});
    } else {
      post(AppEvent::Accessibility{AppEvent::Accessibility::Deactivated{}});
    }
  }

  // Takes a function instead of a tree, so that building one costs nothing while nobody listens.
  void update_if_active(const std::function<A11yTree()> &build) override {
    if (!QAccessible::isActive()) return;
    publish(build());
  }

  void post(AppEvent::Accessibility request) const {
    // A loop that has ended takes nothing more.
    (void)proxy_.send(AppEvent{std::move(request)});
  }

  QWindow &window() const { return window_; }
  QAccessibleInterface *root() const { return QAccessible::accessibleInterface(root_id_); }
  const A11yNode &root_node() const { return root_node_; }
  const std::vector<NodeInterface *> &children() const { return children_; }
  uint64_t focus() const { return focus_; }

  // Logical face pixels on the screen, in Qt's device-independent pixels.
  QRect on_screen(const Rect &r) const {
    // The scale turns face pixels into physical ones, and the window's ratio turns those into
    // Qt's. With scale 3 and ratio 2, f is 1.5: a rect from (10, 20) to (30, 40) in a window at
    // (100, 50) lands at (115, 80), 30 wide and 30 high.
    const double f = root_node_.scale / window_.devicePixelRatio();
    const QPoint origin = window_.mapToGlobal(QPoint(0, 0));
    return QRectF(origin.x() + r.x0 * f, origin.y() + r.y0 * f, (r.x1 - r.x0) * f, (r.y1 - r.y0) * f).toRect();
  }

 private:
  // Looks only in children_ as it stands at the moment, which publish() replaces twice along the
  // way. The root is not among them, so its id gives null.
  NodeInterface *find(uint64_t id) const {
    const auto it = std::ranges::find_if(children_, [id](const NodeInterface *n) { return n->node.id == id; });
    return it == children_.end() ? nullptr : *it;
  }

  // Keeps the interface of every id that stays and tells readers what
  // changed: nodes gone and made, names, values, states, places, focus.
  void publish(A11yTree tree) {
    // The first node must be the window itself and ids must be unique within a tree, since
    // matching goes by id alone. An empty tree has no first node and is dropped, leaving the last
    // one in place.
    if (tree.nodes.empty()) return;
    const uint64_t old_focus = focus_;
    root_node_ = std::move(tree.nodes.front());
    focus_ = tree.focus;
    const std::vector<A11yNode> nodes(std::make_move_iterator(tree.nodes.begin() + 1),
                                      std::make_move_iterator(tree.nodes.end()));

    std::vector<NodeInterface *> kept;
    for (NodeInterface *old : children_) {
      if (std::ranges::find(nodes, old->node.id, &A11yNode::id) != nodes.end()) {
        kept.push_back(old);
        continue;
      }
      // Told before the deletion, because the event needs an interface that is still registered.
      // Deleting through Qt's cache also frees the object, so the pointer must not get into kept.
      notify(old, QAccessible::ObjectDestroyed);
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(old));
    }
    children_ = std::move(kept);

    // Changes are gathered first and told later: a reader may question the tree while it handles
    // an event, and by then children_ must be complete and in its new order.
    std::vector<NodeInterface *> ordered;
    std::vector<NodeInterface *> made;
    std::vector<std::pair<NodeInterface *, A11yNode>> changed;
    for (const A11yNode &node : nodes) {
      if (NodeInterface *old = find(node.id)) {
        if (!(old->node == node)) changed.emplace_back(old, node);
        ordered.push_back(old);
      } else {
        auto *fresh = new NodeInterface(*this, node);
        // Gives the interface its id and hands its ownership to Qt's cache.
        QAccessible::registerAccessibleInterface(fresh);
        made.push_back(fresh);
        ordered.push_back(fresh);
      }
    }
    children_ = std::move(ordered);

    for (NodeInterface *node : made) notify(node, QAccessible::ObjectCreated);
    for (auto &[iface, node] : changed) {
      // The new copy goes in before the events, so that a reader asking back gets the new answers;
      // the old one is kept for the comparisons.
      const A11yNode before = std::exchange(iface->node, std::move(node));
      const A11yNode &now = iface->node;
      if (before.name != now.name) notify(iface, QAccessible::NameChanged);
      // A change of limits or step also counts here and sends the current value. A range that has
      // gone has no value to send.
      if (before.range != now.range && now.range) {
        QAccessibleValueChangeEvent event(iface, now.range->value);
        QAccessible::updateAccessibility(&event);
      }
      if (before.toggled != now.toggled) {
        QAccessible::State states;
        // Marks which state changed, not what it changed to: checked is set even when the toggle
        // went off, and the reader gets the new setting from state().
        states.checked = true;
        QAccessibleStateChangeEvent event(iface, states);
        QAccessible::updateAccessibility(&event);
      }
      if (before.bounds != now.bounds) notify(iface, QAccessible::LocationChanged);
    }
    if (focus_ != old_focus) {
      // The root is not in children_ and is fetched by its id. A focus id that matches no node
      // gives null and sends nothing.
      QAccessibleInterface *focused = focus_ == kA11yRootId ? root() : find(focus_);
      if (focused != nullptr) notify(focused, QAccessible::Focus);
    }
  }

  QWindow &window_;
  EventProxy proxy_;
  QAccessible::Id root_id_ = 0;
  A11yNode root_node_;  // the last tree's
  std::vector<NodeInterface *> children_;  // in region order; owned by Qt's cache
  // Starts at the root, so a first tree with its focus there sends no focus event.
  uint64_t focus_ = kA11yRootId;
};

QWindow *NodeInterface::window() const { return &adapter_.window(); }
QAccessibleInterface *NodeInterface::parent() const { return adapter_.root(); }
QRect NodeInterface::rect() const { return adapter_.on_screen(node.bounds); }

QAccessible::State NodeInterface::state() const {
  QAccessible::State s;
  s.invisible = !adapter_.window().isVisible();
  s.focusable = node.role != A11yRole::Label;
  s.focused = adapter_.focus() == node.id;
  // An absent toggle means the node cannot be checked at all; a present false means checkable but
  // off.
  if (node.toggled) {
    s.checkable = true;
    s.checked = *node.toggled;
  }
  return s;
}

// Looks only through the node's own actions, so a name it does not offer does nothing.
void NodeInterface::doAction(const QString &name) {
  for (A11yAction action : node.actions) {
    if (qt_action_name(action) != name) continue;
    adapter_.post(AppEvent::Accessibility{AppEvent::Accessibility::Action{action, node.id}});
    return;
  }
}

QObject *RootInterface::object() const { return &adapter_.window(); }
QWindow *RootInterface::window() const { return &adapter_.window(); }

// Null when the root itself holds the focus, as well as for an id not in the tree.
QAccessibleInterface *RootInterface::focusChild() const {
  const uint64_t focus = adapter_.focus();
  const auto &nodes = adapter_.children();
  const auto it = std::ranges::find_if(nodes, [focus](const NodeInterface *n) { return n->node.id == focus; });
  return it == nodes.end() ? nullptr : *it;
}

QAccessibleInterface *RootInterface::childAt(int x, int y) const {
  const auto &nodes = adapter_.children();
  // The region drawn last lies on top.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if ((*it)->rect().contains(x, y)) return *it;
  }
  return nullptr;
}

// With three children, indexes 0 to 2 give a node, while -1 and 3 give null.
QAccessibleInterface *RootInterface::child(int index) const {
  const auto &nodes = adapter_.children();
  return index >= 0 && static_cast<size_t>(index) < nodes.size() ? nodes[static_cast<size_t>(index)] : nullptr;
}

int RootInterface::childCount() const { return static_cast<int>(adapter_.children().size()); }

// Compares addresses, so it finds only interfaces of the current tree; the index is the one
// child() takes.
int RootInterface::indexOfChild(const QAccessibleInterface *child) const {
  const auto &nodes = adapter_.children();
  const auto it = std::ranges::find(nodes, child);
  return it == nodes.end() ? -1 : static_cast<int>(it - nodes.begin());
}

QString RootInterface::text(QAccessible::Text t) const {
  return t == QAccessible::Name ? QString::fromStdString(adapter_.root_node().name) : QString();
}

// Taken from the window and not from the tree, so it holds before the first tree and follows a
// move without a new one.
QRect RootInterface::rect() const {
  const QWindow &w = adapter_.window();
  return QRect(w.mapToGlobal(QPoint(0, 0)), w.size());
}

QAccessible::State RootInterface::state() const {
  QAccessible::State s;
  const QWindow &w = adapter_.window();
  s.invisible = !w.isVisible();
  s.active = w.isActive();
  s.focused = w.isActive() && adapter_.focus() == kA11yRootId;
  return s;
}

}  // namespace

void keep_qt_a11y_bridge_on() {
  // Qt 6.4 reads org.a11y.Status once, when it first sees the accessibility
  // bus, and never follows it; its bridge is private, and
  // QAccessible::setActive only tells observers. With this variable Qt joins
  // the accessibility bus whenever that bus exists, as GTK programs do, and a
  // reader started later (the usual case for a program started at login)
  // finds the tree. Qt only asks whether it is set: a user's own value stays.
  if (!qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")) qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
}

std::unique_ptr<A11yAdapter> make_qt_a11y_adapter(QWindow &window, const EventProxy &proxy) {
  return std::make_unique<QtA11yAdapter>(window, proxy);
}

// Also null when the entry is there but Qt has already deleted the interface.
QAccessibleInterface *qt_a11y_root(const QWindow &window) {
  const auto it = bound_roots().find(&window);
  return it == bound_roots().end() ? nullptr : QAccessible::accessibleInterface(it->second);
}
