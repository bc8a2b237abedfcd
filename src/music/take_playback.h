// Take playback: it keeps the next second of the looping take scheduled in
// the engine. Also dropping the take and bringing it back, and the take as
// offline rendering takes it.
#pragma once

#include "music/take_event.h"
#include "sound/offline_render.h"

struct Model;

// The play button: stops a playing take, or starts the take present 50 ms
// ahead of the engine clock, looping every loop_seconds.
void toggle_playback(Model &model);
// Schedules the take's chords that start within the next second of the
// engine clock, event by event; chords whose start the clock has passed are
// skipped. Stops playback when the live instance is no longer the one it
// was scheduled into.
void schedule_take_playback(Model &model);
// Moves the take present into the undo slot (replacing what was there).
void drop_take(Model &model);
// Brings the dropped take back while no take is present.
void undo_drop_take(Model &model);
// The event as offline rendering takes it: one duration per note, from its
// durations when they cover the note, else from its release, else 1.9 s.
RenderChord take_render_form(const TakeEvent &event);
