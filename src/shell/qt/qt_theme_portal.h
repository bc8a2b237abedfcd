// The system's colour scheme, as the desktop portal tells it over D-Bus.
#pragma once

// "prefer light" of the desktop portal's colour scheme; a missing portal or
// bus, a slow answer or any other value is not light.
bool portal_prefers_light();
