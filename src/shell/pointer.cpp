/*
 * Turns presses, moves, releases and wheel turns into changes of the model. A press is matched
 * against draw.regions; controls that act at once return, the others leave a record in
 * state.press. Moves and the release then follow that record, whatever lies under the pointer by
 * then, and its moved flag separates a drag from a click. The knob keeps a second record,
 * state.knob_drag, for its turn. Hooks may run further events, so state.press has to be checked
 * again after them.
 */
#include "shell/pointer.h"

#include <algorithm>
#include <cmath>

#include "export/video_job.h"
#include "music/chords.h"
#include "music/controls.h"
#include "music/pads.h"
#include "music/recording.h"
#include "music/settings.h"
#include "music/take_playback.h"
#include "saturate.hpp"
#include "sound/audio_shared.h"
#include "synth.h"

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// One knob step per this many degrees of turn.
constexpr double kKnobStepDegrees = 30.0;
// How far the turn may run past the end steps, so that turning back soon
// moves the knob again.
constexpr double kKnobOverturnDegrees = 10.5;
// The knob moves once its continuous position is this far from its value:
// beyond the half step, so that it does not flicker between two steps.
constexpr double kKnobHysteresis = 0.6;
// Closer than this to the centre of a knob of the nominal size, a drag turns
// it by its vertical movement.
constexpr double kKnobCentreRadius = 16.0;
// The centre zone scales with the knob: at a width of 48, half of this, its radius is 8 pixels.
constexpr double kNominalKnobSize = 96.0;
// Fifteen pixels up make 30 degrees, one knob step.
constexpr double kVerticalDegreesPerPixel = 2.0;
// Movement below this is still a click.
constexpr double kDragThreshold = 3.0;
constexpr double kKeyPixelsPerSemitone = 10.0;
constexpr double kTempoPixelsPerBeat = 3.0;
// Twelve pixels change the volume by 0.1.
constexpr double kVolumePixelsPerRange = 120.0;
// The edge drag's widths that switch to the tall and to the wide layout; in
// between nothing changes.
constexpr double kTallBelowWidth = 430.0;
constexpr double kWideAboveWidth = 450.0;
constexpr double kWheelPixelsPerStep = 30.0;
constexpr double kWheelSmall = 0.5;
constexpr double kWheelLineMinimum = 0.1;
constexpr double kWheelVolumeStep = 0.05;
constexpr double kKeyPreviewDelayMs = 150.0;
constexpr double kDefaultDoubleClickMs = 400.0;
constexpr double kUnknownDoubleClickMs = 50.0;
constexpr int32_t kKnobReset = -3;
constexpr double kUnmuteDefault = 0.8;

// Key has to be in this list: its release toggles the picker, so a picker closed by the press
// would open again on the release.
bool keeps_picker_open(const std::optional<HitTarget> &hit) {
  if (!hit) return false;
  switch (hit->kind) {
    case HitKind::Key:
    case HitKind::Bpm:
    case HitKind::PickerMode:
    case HitKind::PickerKey:
    case HitKind::Picker: return true;
    default: return false;
  }
}

const HitRegion *first_knob(const std::vector<HitRegion> &regions) {
  for (const HitRegion &region : regions) {
    if (region.target.kind == HitKind::Knob) return &region;
  }
  return nullptr;
}

Point centre_of(const HitRegion *region) {
  if (region == nullptr) return {};
  return {(region->rect.x0 + region->rect.x1) / 2.0, (region->rect.y0 + region->rect.y1) / 2.0};
}

double layout_width(bool wide) {
  return layout_geometry(wide ? Layout::Wide : Layout::Tall, std::nullopt, 0.0, 0.0).window_width;
}

// The key drag's and the wheel's tonic change, which, unlike set_key, sounds
// nothing by itself.
void change_tonic(Model &model, int32_t tonic) {
  // The tonic is stored before key_state reads the model for the rebuild. The sound is left to the
  // callers: the drag plays its preview on release, the wheel after a delay.
  model.picker_open = false;
  model.saved.tonic = tonic;
  model.last_chord = std::nullopt;
  save_settings(model);
  rebuild_chords(key_state(model));
}

// The metronome's state lives in the model, in the shared audio state and in the synth instance;
// all three are set here so that they agree.
void toggle_metronome(Model &model) {
  model.metronome = !model.metronome;
  AudioShared &shared = *model.audio_handle.shared;
  shared.metronome = model.metronome;
  wake_engine(model.audio_handle);
  SynthInstance *instance = shared.instance.load();
  synth_set_metronome(instance, model.metronome ? 1 : 0);
  // During a count-in the transport counts the beats in, and with a take the
  // metronome stays silent.
  if (model.record_state == RecordState::Idle || model.record_state == RecordState::Recording) {
    if (model.metronome) {
      synth_start_transport(instance, 0.08, 0);
    } else {
      synth_stop_transport(instance);
    }
  }
  model.last_beat_count = 0;
  model.dirty = true;
}

void toggle_mute(Model &model) {
  if (model.saved.volume > 0.0) {
    // Remembered before the volume goes to 0: 0.6 is muted to 0 and comes back as 0.6. With
    // nothing above 0 remembered, unmuting gives 0.8.
    model.volume_before_mute = model.saved.volume;
    set_volume(model, 0.0);
  } else {
    set_volume(model, model.volume_before_mute > 0.0 ? model.volume_before_mute : kUnmuteDefault);
  }
}

// Clears the pointer's record and the model's flag together and stamps the time the drag ended.
// Both the release and end_pointer_drags come through here.
void end_knob_drag(PointerState &state, Model &model) {
  state.knob_drag.reset();
  model.knob_dragging = false;
  model.knob_changed_ms = millis_since_start();
  model.dirty = true;
}

void end_volume_touch(Model &model) {
  model.volume_touched = false;
  model.volume_changed_ms = millis_since_start();
  model.dirty = true;
}

// Adds the turn since the last event to the total since the press, and derives the knob's position
// from that total and the starting value. Summing small turns lets the drag go past the bottom,
// where the angle itself jumps.
void drag_knob(KnobDrag &drag, Model &model, const std::vector<HitRegion> &regions, Point pointer) {
  const HitRegion *knob = first_knob(regions);
  const Point centre = centre_of(knob);
  const double width = knob != nullptr ? knob->rect.x1 - knob->rect.x0 : 0.0;
  const double dx = pointer.x - centre.x;
  const double du = centre.y - pointer.y;
  // The arguments are swapped against the usual order so that 0 is straight up and angles grow
  // clockwise: a pointer level with the centre on its right gives 90.
  const double angle = std::atan2(dx, du) * kDegreesPerRadian;
  const double distance = std::hypot(dx, du);

  double turn = 0.0;
  // The lower bound of 0.01 keeps the division defined when there is no knob region and the width
  // is 0.
  if (distance / std::max(width / kNominalKnobSize, 0.01) < kKnobCentreRadius) {
    // Around the centre the angle jumps about: follow the vertical movement.
    turn = (drag.last_y - pointer.y) * kVerticalDegreesPerPixel;
  } else {
    turn = angle - drag.last_angle;
    // Takes the short way round across the bottom: from 170 to -170 the difference is -340, which
    // becomes a turn of 20.
    if (turn > 180.0) turn -= 360.0;
    if (turn < -180.0) turn += 360.0;
  }
  const double k0 = drag.start_knob;
  // The limits depend on the starting value: from 2 the total stays between -220.5 and 100.5
  // degrees, that is, positions -5.35 to 5.35.
  drag.accumulated = std::clamp(drag.accumulated + turn, (-5.0 - k0) * kKnobStepDegrees - kKnobOverturnDegrees,
                                (5.0 - k0) * kKnobStepDegrees + kKnobOverturnDegrees);
  // Both are updated whichever way the turn was measured, so crossing the edge of the centre zone
  // causes no jump.
  drag.last_angle = angle;
  drag.last_y = pointer.y;

  const double position = drag.accumulated / kKnobStepDegrees + k0;
  // With the knob at 2, a position of 2.55 changes nothing and 2.65 gives 3; from there it has to
  // fall below 2.4 to give 2 again.
  if (std::abs(position - model.saved.knob) <= kKnobHysteresis) return;
  set_knob(model, std::clamp(sat::round(position), -5, 5));
}

// One try per press: a file that cannot be made (a full disk) is not made
// again at every move. A video's try is the press itself, which found the
// file or started its render; the drag then waits for that render only.
void drag_out(PointerState &state, const Model &model, const PointerHooks &hooks, HitKind kind, Point pointer) {
  PointerPress &press = *state.press;
  if (press.dragged_out) return;
  // Unlike the value drags, this counts movement in every direction.
  if (std::hypot(pointer.x - press.at.x, pointer.y - press.at.y) < kDragThreshold) return;
  // Set before a file is known to exist: even when none can be made, the release no longer opens
  // the save dialog.
  press.moved = true;
  if (!hooks.prepare_file) return;
  if (kind == HitKind::Video && !model.video_rendering && !current_video_made(model)) {
    press.dragged_out = true;
    return;
  }
  // The hook may reset state.press, which would leave the reference `press` dangling; from here on
  // the code goes through state.press after checking it.
  std::optional<std::filesystem::path> file = hooks.prepare_file(kind);
  // Making the file may have run events that ended the press.
  if (!state.press) return;
  // While the video renders, the next move asks again.
  if (!file && kind == HitKind::Video && model.video_rendering) return;
  // Set before the drag hook runs, so a move handled during it stops at the first check above.
  state.press->dragged_out = true;
  if (!file) return;
  if (!hooks.start_drag_out) return;
  hooks.start_drag_out(*file);
  // The drag loop took the button's release: no click may follow.
  state.press.reset();
}

}  // namespace

// Closes the picker if need be, then acts by the control that was hit. Cases that return are
// finished with the press; cases that break have a drag or a release still to come and reach the
// record at the end.
void on_pointer_down(PointerState &state, Model &model, DrawState &draw, const PointerHooks &hooks,
                     const PointerWindow &window, Point pointer, PressButton button) {
  const std::optional<HitTarget> hit = hit_test(draw.regions, pointer.x, pointer.y);
  if (model.picker_open && !keeps_picker_open(hit)) model.picker_open = false;
  // Comes after the picker check, so a right press can still close the picker.
  if (button == PressButton::Right) return;
  if (!hit) {
    if (model.pinned && hooks.start_window_move) hooks.start_window_move();
    return;
  }

  const Point screen{pointer.x + window.offset.x, pointer.y + window.offset.y};
  double start = 0.0;
  switch (hit->kind) {
    case HitKind::Screen:
    case HitKind::Picker: return;
    case HitKind::Pad: press_pad(model, hit->value); break;
    case HitKind::Tab:
      model.seventh_pad = true;
      update_chord_modifiers(model, true);
      break;
    case HitKind::Knob:
      // Exactly the second click resets; a third quick one counts 3 and starts a normal drag. The
      // reset leaves no record, so its release does nothing.
      if (count_clicks(state.clicks, *hit, window.double_click_ms) == 2) {
        set_knob(model, kKnobReset);
        return;
      }
      // The drag starts from the angle under the pointer, so taking hold of the knob at any point
      // does not turn it.
      state.knob_drag = KnobDrag{knob_angle(draw.regions, pointer), 0.0, model.saved.knob, pointer.y};
      model.knob_dragging = true;
      break;
    case HitKind::Record: toggle_record(model); return;
    case HitKind::Play: toggle_playback(model); return;
    case HitKind::Audio:
    case HitKind::Midi: break;
    case HitKind::Video:
      // Rendering starts now so that the video may be ready by the release or
      // the drag.
      if (hooks.prepare_file) hooks.prepare_file(HitKind::Video);
      break;
    case HitKind::DropTake: drop_take(model); return;
    case HitKind::Key: start = model.saved.tonic; break;
    case HitKind::Bpm: start = model.saved.bpm; break;
    case HitKind::Volume:
      touch_volume(model);
      start = model.saved.volume;
      break;
    case HitKind::Pin:
      model.pinned = !model.pinned;
      if (hooks.toggle_pin) hooks.toggle_pin();
      return;
    // Changing the mode leaves the picker open, while choosing a key below closes it.
    case HitKind::PickerMode: set_key(model, model.saved.tonic, hit->value != 0); return;
    case HitKind::PickerKey:
      model.picker_open = false;
      set_key(model, static_cast<int32_t>(hit->value), model.saved.minor);
      return;
    case HitKind::Edge:
      draw.resize_drag = true;
      start = layout_width(model.saved.wide);
      break;
  }
  // Moves and the release work from this copy of the target: a pad is let go even when the pointer
  // has slid off it.
  state.press = PointerPress{pointer, screen, *hit, start, false, false};
  model.dirty = true;
}

void on_pointer_move(PointerState &state, Model &model, DrawState &draw, const PointerHooks &hooks,
                     const PointerWindow &window, Point pointer) {
  const std::optional<HitTarget> hit = hit_test(draw.regions, pointer.x, pointer.y);
  // The hover flags are refreshed before the check for a press, so they also follow a pointer with
  // no button down.
  draw.edge_hover = hit && hit->kind == HitKind::Edge;
  const bool picker_button = hit && (hit->kind == HitKind::PickerMode || hit->kind == HitKind::PickerKey);
  draw.hover = picker_button ? hit : std::nullopt;

  const Point screen{pointer.x + window.offset.x, pointer.y + window.offset.y};
  if (!state.press) return;
  PointerPress &press = *state.press;

  // The knob works with window positions, because its centre comes from the regions; the value
  // drags below use screen positions.
  if (press.target.kind == HitKind::Knob && state.knob_drag) {
    drag_knob(*state.knob_drag, model, draw.regions, pointer);
    return;
  }

  // Upwards is positive; sideways movement never counts.
  const double diff = press.screen.y - screen.y;
  const bool far = std::abs(diff) >= kDragThreshold;
  switch (press.target.kind) {
    case HitKind::Audio:
    case HitKind::Midi:
    case HitKind::Video: drag_out(state, model, hooks, press.target.kind, pointer); return;
    case HitKind::Key: {
      // The new tonic is counted from the value at the press, not from the last move: from 11, 30
      // pixels up give 14, which wraps to 2.
      const int64_t m =
          sat::add(sat::round<int64_t>(press.start), sat::round<int64_t>(diff / kKeyPixelsPerSemitone));
      const auto tonic = static_cast<int32_t>(sat::mod<int64_t>(m, 12));
      if (tonic == model.saved.tonic) return;
      // Only an actual change of tonic makes this a drag, not the 3-pixel threshold: 4 pixels
      // round to no semitone, and the release still counts as a click.
      press.moved = true;
      change_tonic(model, tonic);
      return;
    }
    case HitKind::Bpm:
      if (far) press.moved = true;
      // Once set, moved stays set, so a drag can return to within 3 pixels of its start and
      // restore the first value. From 100, 12 pixels up give 104.
      if (!press.moved) return;
      set_bpm(model, sat::add(sat::round(press.start), sat::round(diff / kTempoPixelsPerBeat)));
      return;
    case HitKind::Volume:
      if (far) press.moved = true;
      if (!press.moved) return;
      set_volume(model, press.start + diff / kVolumePixelsPerRange);
      return;
    case HitKind::Edge: {
      // The width the edge has been dragged to: the layout's width at the press plus the sideways
      // travel on the screen. The start is not renewed after a switch, so one drag can switch
      // there and back.
      const double width = screen.x - press.screen.x + press.start;
      if (!hooks.set_layout) return;
      if (model.saved.wide && width < kTallBelowWidth) hooks.set_layout(false);
      if (!model.saved.wide && width > kWideAboveWidth) hooks.set_layout(true);
      return;
    }
    default: return;
  }
}

void on_pointer_up(PointerState &state, Model &model, DrawState &draw, const PointerHooks &hooks) {
  if (!state.press) return;
  // Copied and cleared before anything acts on it: events that run inside the save dialog find no
  // press, and the copy stays valid.
  const PointerPress press = *state.press;
  state.press.reset();
  switch (press.target.kind) {
    case HitKind::Pad: release_pad(model, press.target.value); return;
    case HitKind::Tab:
      model.seventh_pad = false;
      update_chord_modifiers(model, false);
      return;
    case HitKind::Knob: end_knob_drag(state, model); return;
    case HitKind::Audio:
    case HitKind::Midi:
    case HitKind::Video:
      if (!press.moved && hooks.save_take_dialog) hooks.save_take_dialog(press.target.kind);
      return;
    case HitKind::Key:
      // The drag changed the tonic silently, so the new key is heard once, here.
      if (press.moved) {
        preview_tonic_chord(model);
      } else {
        model.picker_open = !model.picker_open;
      }
      return;
    case HitKind::Bpm:
      if (!press.moved) toggle_metronome(model);
      return;
    case HitKind::Volume:
      if (!press.moved) toggle_mute(model);
      // Runs after a click as well as a drag, since every press on the volume began a touch.
      end_volume_touch(model);
      return;
    case HitKind::Edge: draw.resize_drag = false; return;
    default: return;
  }
}

void on_wheel(PointerState &state, Model &model, const DrawState &draw, const PointerWindow &window,
              Point pointer, double delta, bool pixel) {
  const std::optional<HitTarget> hit = hit_test(draw.regions, pointer.x, pointer.y);
  if (!hit) return;
  const bool up = delta > 0.0;
  // Pixel deltas are divided by the scale factor first: 1 pixel at a factor of 2 is 0.5 and still
  // too small, just like half a line.
  const bool small = std::abs(pixel ? delta / window.scale_factor : delta) <= kWheelSmall;
  switch (hit->kind) {
    case HitKind::Knob:
      if (pixel) {
        // Small pixel deltas add up: three of 12 make 36, which passes 30 and gives one step. The
        // remainder is dropped, and a delta in the other direction works against the sum.
        state.wheel_accum += delta;
        if (std::abs(state.wheel_accum) > kWheelPixelsPerStep) {
          set_knob(model, model.saved.knob + (state.wheel_accum > 0.0 ? 1 : -1));
          state.wheel_accum = 0.0;
        }
      } else if (std::abs(delta) > kWheelLineMinimum) {
        set_knob(model, model.saved.knob + (up ? 1 : -1));
      }
      return;
    case HitKind::Key:
      if (small) return;
      change_tonic(model, sat::mod(model.saved.tonic + (up ? 1 : -1), 12));
      // Fast scrolling sounds only the key it stops on.
      model.preview_pending = 1;
      // Each further step sets the due time anew, 150 ms from then.
      model.preview_due = millis_since_start() + kKeyPreviewDelayMs;
      model.dirty = true;
      return;
    case HitKind::Bpm:
      if (!small) set_bpm(model, model.saved.bpm + (up ? 1 : -1));
      return;
    case HitKind::Volume:
      if (!small) set_volume(model, model.saved.volume + (up ? kWheelVolumeStep : -kWheelVolumeStep));
      return;
    default: return;
  }
}

double knob_angle(const std::vector<HitRegion> &regions, Point pointer) {
  const Point centre = centre_of(first_knob(regions));
  return std::atan2(pointer.x - centre.x, centre.y - pointer.y) * kDegreesPerRadian;
}

int32_t count_clicks(ClickTracker &clicks, const HitTarget &target, double system_double_click_ms) {
  const double now = millis_since_start();
  // A system time of 50 or less is replaced by 400; 51 is used as it is.
  const double limit = system_double_click_ms > kUnknownDoubleClickMs ? system_double_click_ms : kDefaultDoubleClickMs;
  if (clicks.last == target && now - clicks.time_ms < limit) {
    clicks.count += 1;
    // The time is renewed at each click, so the limit applies between neighbours: with 400 ms,
    // clicks at 0, 300 and 600 count 1, 2 and 3.
    clicks.time_ms = now;
    return clicks.count;
  }
  clicks.last = target;
  clicks.time_ms = now;
  clicks.count = 1;
  return 1;
}

void end_pointer_drags(PointerState &state, Model &model, DrawState &draw) {
  // With the record gone, a release that does arrive later returns at once from on_pointer_up,
  // without a click or a dialog.
  state.press.reset();
  // The checks here and for the volume keep the end times from being stamped when nothing was
  // being dragged or touched.
  if (state.knob_drag || model.knob_dragging) end_knob_drag(state, model);
  if (model.volume_touched) end_volume_touch(model);
  draw.resize_drag = false;
}
