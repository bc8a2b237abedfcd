// Recording a take: the count-in, then the engine's own reports of the
// chords it started filed into the take, which is cut to whole bars when the
// recording stops.
#pragma once

struct Model;

// The record button: from idle or with a take it arms a four-beat count-in,
// during the count-in it cancels (a take there was stays, with its undo slot),
// and while recording it stops and builds the take.
void toggle_record(Model &model);
// Rebuilds the take from the raw recording: sorted by time, quantized toward
// eighth notes when set (the later of two chords in one slot wins), cut to
// whole bars and, when quantized, given release times.
void finalize_take(Model &model);

// The engine part of the event loop's timers; nothing without a live
// instance. Follows the count-in's beats and starts the recording on the
// fifth, tops up take playback, then drains up to 64 engine reports: chords
// sounded near or after the recording's start are filed into the take, and
// playback reports light their pads.
void run_engine_steps(Model &model);
