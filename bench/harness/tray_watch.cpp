// Starts a program and prints the milliseconds from just before its exec to
// the moment one of its windows is mapped inside another client's window
// (the tray's panel), then ends it. Polls the X server's window tree every
// millisecond, the same way for every program it times.
//
//     tray_watch program [arguments...]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// Whether a window of pid is viewable below a child of root other than its
// own: the tray has embedded it. The tree is walked level by level, each
// level's requests sent together.
bool embedded(xcb_connection_t *x, xcb_window_t root, xcb_atom_t pid_atom, pid_t pid) {
  struct Node {
    xcb_window_t window;
    int depth;
  };
  std::vector<Node> level{{root, 0}};
  while (!level.empty()) {
    std::vector<xcb_query_tree_cookie_t> trees;
    std::vector<xcb_get_property_cookie_t> pids;
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    for (const Node &n : level) {
      trees.push_back(xcb_query_tree(x, n.window));
      pids.push_back(xcb_get_property(x, 0, n.window, pid_atom, XCB_ATOM_CARDINAL, 0, 1));
      attributes.push_back(xcb_get_window_attributes(x, n.window));
    }
    std::vector<Node> next;
    bool found = false;
    for (size_t i = 0; i < level.size(); ++i) {
      xcb_get_property_reply_t *p = xcb_get_property_reply(x, pids[i], nullptr);
      xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(x, attributes[i], nullptr);
      const bool ours = p != nullptr && xcb_get_property_value_length(p) == 4 &&
                        *static_cast<const uint32_t *>(xcb_get_property_value(p)) == static_cast<uint32_t>(pid);
      if (ours && level[i].depth >= 2 && a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE) found = true;
      free(p);
      free(a);
      xcb_query_tree_reply_t *t = xcb_query_tree_reply(x, trees[i], nullptr);
      if (t == nullptr) continue;
      const xcb_window_t *children = xcb_query_tree_children(t);
      for (int c = 0; c < xcb_query_tree_children_length(t); ++c) next.push_back({children[c], level[i].depth + 1});
      free(t);
    }
    if (found) return true;
    level = std::move(next);
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tray_watch program [arguments...]\n");
    return 2;
  }
  xcb_connection_t *x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x) != 0) {
    std::fprintf(stderr, "tray_watch: no X display\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, 11, "_NET_WM_PID"), nullptr);
  const xcb_atom_t pid_atom = atom->atom;
  free(atom);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    std::fprintf(stderr, "tray_watch: cannot start %s\n", argv[1]);
    return 1;
  }
  int code = 1;
  const auto bound = start + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < bound) {
    if (embedded(x, root, pid_atom, pid)) {
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      std::printf("%.1f\n", took.count());
      code = 0;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "tray_watch: %s ended before its icon was embedded\n", argv[1]);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  xcb_disconnect(x);
  return code;
}
