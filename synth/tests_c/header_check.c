/* Built as C99 with -pedantic: the engine's header must stay plain C. */
#include "synth.h"

int main(void) {
  SynthInstance *s = synth_create(48000.0);
  float l[4], r[4];
  synth_render(s, l, r, 4);
  synth_destroy(s);
  return s ? 0 : 1;
}
