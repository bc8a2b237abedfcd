// What the Qt shell asks of the X server itself, past Qt: the connection
// Qt holds, atoms, the first screen and the keyboard's auto-repeat mode.
#pragma once

#include <xcb/xcb.h>

// Null when Qt runs on another platform than X11.
xcb_connection_t *x_connection();

// Asks the X server to repeat a held key as presses alone, without the
// release it otherwise sends before each one: Qt recognises such a release
// only when the press already waits behind it, and lets the others through
// as real releases and presses. A press of a key that is down is then the
// repeat (follow_held_keys). A server that does not grant it keeps sending
// the releases, and Qt flags what it can.
void use_detectable_auto_repeat(xcb_connection_t *connection);

// XCB_ATOM_NONE when the server gives no answer.
xcb_atom_t intern_atom(xcb_connection_t *connection, const char *name);

const xcb_screen_t *first_screen(xcb_connection_t *connection);
