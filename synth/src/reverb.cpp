// The reverb stage. Its convolution is not in yet: the stage keeps its block
// timing and buffers so that the renderer around it is final, and its wet
// output is silence.
#include "engine.h"

namespace synth_detail {

void reverb_init(Reverb &r, double) { r = Reverb{}; }

void reverb_process(Reverb &r) {
  for (int32_t i = 0; i < kReverbBlock; ++i) {
    r.in_left[i] = r.in_left[kReverbBlock + i];
    r.in_right[i] = r.in_right[kReverbBlock + i];
  }
}

}  // namespace synth_detail
