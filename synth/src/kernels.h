// The engine's inner loops, each built twice: for any x86-64 and for AVX2.
// The set is chosen once for the machine the engine runs on. Both sets do the
// same operations per element in the same order (no fused multiply-add), so
// they give bit-identical output.
#pragma once

#include <cstdint>

namespace synth_detail {

struct Kernels {
  // One radix-2 decimation-in-time pass of a split complex transform of n
  // points: butterflies of span half, twiddles exp(-2 pi i k / 2 half).
  void (*fft_pass)(float *re, float *im, int32_t n, int32_t half, const float *twiddle_re,
                   const float *twiddle_im);
  // The passes of spans 1, 2 and 4 of the same transform (n a multiple of 8),
  // with the plan's whole twiddle list.
  void (*fft_first_passes)(float *re, float *im, int32_t n, const float *twiddle_re, const float *twiddle_im);
  // acc += x * h, complex, over bins.
  void (*multiply_accumulate)(float *acc_re, float *acc_im, const float *xr, const float *xi, const float *hr,
                              const float *hi, int32_t bins);
  // Adds count frames of a voice into the buses: frame m interpolates the
  // slot at (played + m) x step and is scaled by amps[m], or by amp when amps
  // is null. The slot must hold frames past every position read.
  void (*mix_voice)(float *bus_left, float *bus_right, const int16_t *left, const int16_t *right, int64_t played,
                    double step, const float *amps, float amp, int32_t count);
};

extern const Kernels kernels_portable;
extern const Kernels kernels_avx2;

// The best set for this machine.
const Kernels &kernels_for_this_cpu();

}  // namespace synth_detail
