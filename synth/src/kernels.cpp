// The inner loops, written once as inline bodies and compiled for two
// targets. Runs on the render thread: no allocation, lock or call out.
#include "kernels.h"

#include <immintrin.h>

namespace synth_detail {

namespace {

// Forced inlining compiles a body inside each caller, for that caller's target. As an ordinary
// function it could stay a single baseline copy, and the AVX2 wrappers would gain nothing.
#define SYNTH_BODY inline __attribute__((always_inline))

// One in-place radix-2 pass: each group of 2 * half points is made from two neighbouring
// transforms of half points. wr and wi hold this pass's half twiddles, and n must be a multiple of
// 2 * half. The passes have to run with half doubling from 1, since each one builds on the last.
SYNTH_BODY void fft_pass_body(float *__restrict re, float *__restrict im, int32_t n, int32_t half,
                              const float *__restrict wr, const float *__restrict wi) {
  // The only twiddle here is 1, so the multiplication is left out and wr and wi are not read.
  if (half == 1) {
    for (int32_t i = 0; i < n; i += 2) {
      const float ar = re[i], ai = im[i], br = re[i + 1], bi = im[i + 1];
      re[i] = ar + br, im[i] = ai + bi;
      re[i + 1] = ar - br, im[i + 1] = ai - bi;
    }
    return;
  }
  // With n = 8 and half = 2 the groups start at 0 and 4, and the pairs are (0,2), (1,3), (4,6) and
  // (5,7).
  for (int32_t g = 0; g < n; g += 2 * half) {
    float *__restrict ar = re + g, *__restrict ai = im + g;
    float *__restrict br = re + g + half, *__restrict bi = im + g + half;
    for (int32_t k = 0; k < half; ++k) {
      const float tr = br[k] * wr[k] - bi[k] * wi[k];
      const float ti = br[k] * wi[k] + bi[k] * wr[k];
      // The lower point is written first because both results need the old a; swapping these two
      // lines would subtract from the sum.
      br[k] = ar[k] - tr, bi[k] = ai[k] - ti;
      ar[k] = ar[k] + tr, ai[k] = ai[k] + ti;
    }
  }
}

// Complex multiplication, bin by bin, added to what the accumulators hold: (1 + 2i)(3 + 4i) adds
// -5 to the real part and 10 to the imaginary part. Nothing is cleared here, so the caller zeroes
// the accumulators before the first product of a sum.
SYNTH_BODY void multiply_accumulate_body(float *__restrict acc_re, float *__restrict acc_im,
                                         const float *__restrict xr, const float *__restrict xi,
                                         const float *__restrict hr, const float *__restrict hi, int32_t bins) {
  for (int32_t b = 0; b < bins; ++b) {
    acc_re[b] += xr[b] * hr[b] - xi[b] * hi[b];
    acc_im[b] += xr[b] * hi[b] + xi[b] * hr[b];
  }
}

// One frame of a voice; the AVX2 body does eight of these at once.
SYNTH_BODY void mix_frame(float *bus_left, float *bus_right, const int16_t *left, const int16_t *right,
                          int64_t played, double step, float a, int32_t m) {
  // Computed from the frame count each time instead of by adding step repeatedly, so rounding
  // errors do not build up and the result does not depend on how the frames are split into calls.
  const double position = static_cast<double>(played + m) * step;
  const auto i = static_cast<int32_t>(position);  // 0 <= position < frames - 1
  // Linear interpolation weight: frame 3 at step 1.5 lies at 4.5, halfway between samples 4 and 5.
  const float f = static_cast<float>(position - i);
  const float l0 = left[i], r0 = right[i];
  // Reads sample i + 1 as well, which is why the position must stay below frames - 1. The result
  // is added, so voices sharing a bus sum up.
  bus_left[m] += (l0 + (static_cast<float>(left[i + 1]) - l0) * f) * a;
  bus_right[m] += (r0 + (static_cast<float>(right[i + 1]) - r0) * f) * a;
}

void fft_pass_portable(float *re, float *im, int32_t n, int32_t half, const float *wr, const float *wi) {
  fft_pass_body(re, im, n, half, wr, wi);
}

void fft_first_passes_portable(float *re, float *im, int32_t n, const float *wr, const float *wi) {
  // The twiddles of successive passes lie end to end, so the pass for half starts at half - 1:
  // entry 0 for span 1, entries 1 and 2 for span 2, entries 3 to 6 for span 4.
  for (int32_t half = 1; half <= 4; half <<= 1) fft_pass_body(re, im, n, half, wr + half - 1, wi + half - 1);
}

void multiply_accumulate_portable(float *acc_re, float *acc_im, const float *xr, const float *xi, const float *hr,
                                  const float *hi, int32_t bins) {
  multiply_accumulate_body(acc_re, acc_im, xr, xi, hr, hi, bins);
}

// A non-null amps gives each frame its own amplitude and must hold count values; otherwise amp
// applies to all of them.
void mix_voice_portable(float *bus_left, float *bus_right, const int16_t *left, const int16_t *right, int64_t played,
                        double step, const float *amps, float amp, int32_t count) {
  for (int32_t m = 0; m < count; ++m) {
    mix_frame(bus_left, bus_right, left, right, played, step, amps != nullptr ? amps[m] : amp, m);
  }
}

// The same body as the portable version, left to the compiler to vectorise with AVX2. Like the
// other functions with this target, it may run only on a CPU that has AVX2.
__attribute__((target("avx2"))) void fft_pass_avx2(float *re, float *im, int32_t n, int32_t half, const float *wr,
                                                   const float *wi) {
  fft_pass_body(re, im, n, half, wr, wi);
}

// Butterflies within each half of a register: a and b hold each pair's
// points, repeated so that the halves the mask picks get a - b w.
template <int kMask>
__attribute__((target("avx2"))) inline void butterflies8(__m256 &xr, __m256 &xi, __m256 ar, __m256 ai, __m256 br,
                                                         __m256 bi, __m256 wr, __m256 wi) {
  // t is b times w. Each lane computes both a + t and a - t, and the blend below takes the
  // difference where the mask has a bit set, the sum elsewhere.
  const __m256 tr = _mm256_sub_ps(_mm256_mul_ps(br, wr), _mm256_mul_ps(bi, wi));
  const __m256 ti = _mm256_add_ps(_mm256_mul_ps(br, wi), _mm256_mul_ps(bi, wr));
  xr = _mm256_blend_ps(_mm256_add_ps(ar, tr), _mm256_sub_ps(ar, tr), kMask);
  xi = _mm256_blend_ps(_mm256_add_ps(ai, ti), _mm256_sub_ps(ai, ti), kMask);
}

// Spans 1, 2 and 4 stay inside aligned groups of eight points, so a group's
// three passes are done in registers, with the same operations on each point
// in the same order as the pass-by-pass body: the short spans leave that
// body's loops too short to vectorise.
__attribute__((target("avx2"))) void fft_first_passes_avx2(float *re, float *im, int32_t n, const float *wr,
                                                           const float *wi) {
  // Same table layout as in the portable version, starting at entry 1 because span 1 needs no
  // twiddle. Each twiddle is repeated for the lane of the sum and the lane of the difference.
  const __m256 w2r = _mm256_setr_ps(wr[1], wr[2], wr[1], wr[2], wr[1], wr[2], wr[1], wr[2]);
  const __m256 w2i = _mm256_setr_ps(wi[1], wi[2], wi[1], wi[2], wi[1], wi[2], wi[1], wi[2]);
  const __m256 w4r = _mm256_setr_ps(wr[3], wr[4], wr[5], wr[6], wr[3], wr[4], wr[5], wr[6]);
  const __m256 w4i = _mm256_setr_ps(wi[3], wi[4], wi[5], wi[6], wi[3], wi[4], wi[5], wi[6]);
  // Works on whole groups of eight, so n must be a multiple of 8. The loads and stores are
  // unaligned ones, so the arrays need no special alignment.
  for (int32_t g = 0; g < n; g += 8) {
    __m256 xr = _mm256_loadu_ps(re + g), xi = _mm256_loadu_ps(im + g);
    // Span 1 has no twiddle: each pair (a, b) becomes (a + b, a - b).
    const __m256 sr = _mm256_permute_ps(xr, 0xB1), si = _mm256_permute_ps(xi, 0xB1);
    // sr holds each pair swapped. Even lanes take x + s = a + b; odd lanes, picked by 0xAA, take s
    // - x, which is a - b there because x is the pair's second point.
    xr = _mm256_blend_ps(_mm256_add_ps(xr, sr), _mm256_sub_ps(sr, xr), 0xAA);
    xi = _mm256_blend_ps(_mm256_add_ps(xi, si), _mm256_sub_ps(si, xi), 0xAA);
    // Span 2: 0x44 repeats the first two points of each four, 0xEE the last two, and 0xCC puts the
    // differences into lanes 2, 3, 6 and 7. The arguments are passed by value, so xr and xi can be
    // overwritten as results.
    butterflies8<0xCC>(xr, xi, _mm256_permute_ps(xr, 0x44), _mm256_permute_ps(xi, 0x44), _mm256_permute_ps(xr, 0xEE),
                       _mm256_permute_ps(xi, 0xEE), w2r, w2i);
    // Span 4 pairs points across the register's two 128-bit halves, which _mm256_permute_ps cannot
    // cross. 0x00 repeats the lower half, 0x11 the upper, and 0xF0 puts the differences into lanes
    // 4 to 7.
    butterflies8<0xF0>(xr, xi, _mm256_permute2f128_ps(xr, xr, 0x00), _mm256_permute2f128_ps(xi, xi, 0x00),
                       _mm256_permute2f128_ps(xr, xr, 0x11), _mm256_permute2f128_ps(xi, xi, 0x11), w4r, w4i);
    _mm256_storeu_ps(re + g, xr);
    _mm256_storeu_ps(im + g, xi);
  }
}

__attribute__((target("avx2"))) void multiply_accumulate_avx2(float *acc_re, float *acc_im, const float *xr,
                                                              const float *xi, const float *hr, const float *hi,
                                                              int32_t bins) {
  multiply_accumulate_body(acc_re, acc_im, xr, xi, hr, hi, bins);
}

// Four positions (played + m + 0..3) x step: their sample indices and fractions.
__attribute__((target("avx2"))) inline void positions4(int64_t at, __m256d step, __m128i &index, __m128 &fraction) {
  // _mm256_set_pd takes its highest lane first, so lane 0 gets offset 0.
  const __m256d p = _mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(static_cast<double>(at)), _mm256_set_pd(3, 2, 1, 0)), step);
  // Truncates like the cast in mix_frame, so both pick the same sample; the fraction is likewise
  // taken in double before it is narrowed.
  index = _mm256_cvttpd_epi32(p);
  fraction = _mm256_cvtpd_ps(_mm256_sub_pd(p, _mm256_cvtepi32_pd(index)));
}

// Eight interpolated samples of one channel; each gathered 32-bit word holds
// the pair sample[i], sample[i + 1].
__attribute__((target("avx2"))) inline __m256 interpolate8(const int16_t *samples, __m256i index, __m256 fraction) {
  // The scale of 2 makes the index count 16-bit samples. Each load covers exactly samples i and i
  // + 1, so it reads no further than mix_frame does.
  const __m256i pairs = _mm256_i32gather_epi32(reinterpret_cast<const int *>(samples), index, 2);
  // Shifting up and then arithmetically down sign-extends the low half, sample i: the word
  // 0x0005FFFE gives -2 here and 5 for the next sample below.
  const __m256 s0 = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16));
  const __m256 s1 = _mm256_cvtepi32_ps(_mm256_srai_epi32(pairs, 16));
  return _mm256_add_ps(s0, _mm256_mul_ps(_mm256_sub_ps(s1, s0), fraction));
}

// Takes eight frames at a time and leaves the rest to mix_frame: a count of 20 makes two blocks
// and four single frames. Both parts must keep the same formula, or the sound would change with
// the place where a block ends.
__attribute__((target("avx2"))) void mix_voice_avx2(float *bus_left, float *bus_right, const int16_t *left,
                                                    const int16_t *right, int64_t played, double step,
                                                    const float *amps, float amp, int32_t count) {
  const __m256d steps = _mm256_set1_pd(step);
  const __m256 same = _mm256_set1_ps(amp);
  int32_t m = 0;
  for (; m + 8 <= count; m += 8) {
    __m128i i0, i1;
    __m128 f0, f1;
    positions4(played + m, steps, i0, f0);
    positions4(played + m + 4, steps, i1, f1);
    // The high half comes first in the argument list, so frames m to m + 3 land in the low lanes,
    // in line with the amplitudes and the bus.
    const __m256i index = _mm256_set_m128i(i1, i0);
    const __m256 fraction = _mm256_set_m128(f1, f0);
    const __m256 a = amps != nullptr ? _mm256_loadu_ps(amps + m) : same;
    const __m256 l = _mm256_mul_ps(interpolate8(left, index, fraction), a);
    const __m256 r = _mm256_mul_ps(interpolate8(right, index, fraction), a);
    _mm256_storeu_ps(bus_left + m, _mm256_add_ps(_mm256_loadu_ps(bus_left + m), l));
    _mm256_storeu_ps(bus_right + m, _mm256_add_ps(_mm256_loadu_ps(bus_right + m), r));
  }
  for (; m < count; ++m) {
    mix_frame(bus_left, bus_right, left, right, played, step, amps != nullptr ? amps[m] : amp, m);
  }
}

}  // namespace

// Filled by position, so the order must follow the fields of Kernels. The functions are local to
// this file and are reached from outside through these tables.
const Kernels kernels_portable{fft_pass_portable, fft_first_passes_portable, multiply_accumulate_portable,
                                mix_voice_portable};
const Kernels kernels_avx2{fft_pass_avx2, fft_first_passes_avx2, multiply_accumulate_avx2, mix_voice_avx2};

}  // namespace synth_detail
