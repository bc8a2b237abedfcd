// The reverb's block work, on the render thread: one 1024-point transform
// carries both channels (as real and imaginary parts), the spectra are
// multiplied and accumulated over the partitions, and one inverse transform
// gives both output blocks.
#include "synth_internal.h"

namespace synth_detail {

namespace {

// acc += x * h over one partition's bins. Separate so that the compiler
// knows nothing aliases and vectorises it: this loop is the reverb's cost.
void multiply_accumulate(float *__restrict acc_re, float *__restrict acc_im, const float *__restrict xr,
                         const float *__restrict xi, const float *__restrict hr, const float *__restrict hi) {
  for (int32_t b = 0; b < kReverbBlock; ++b) {
    acc_re[b] += xr[b] * hr[b] - xi[b] * hi[b];
    acc_im[b] += xr[b] * hi[b] + xi[b] * hr[b];
  }
}

}  // namespace

void reverb_fft(Reverb &r, bool inverse) {
  double *re = r.work_re, *im = r.work_im;
  for (int32_t i = 1, j = 0; i < kFftSize; ++i) {
    int32_t bit = kFftSize >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      const double tr = re[i], ti = im[i];
      re[i] = re[j], im[i] = im[j];
      re[j] = tr, im[j] = ti;
    }
  }
  for (int32_t len = 2; len <= kFftSize; len <<= 1) {
    const int32_t half = len / 2, stride = kFftSize / len;
    for (int32_t i = 0; i < kFftSize; i += len) {
      for (int32_t k = 0; k < half; ++k) {
        const double c = r.cos_table[k * stride];
        const double sn = inverse ? r.sin_table[k * stride] : -r.sin_table[k * stride];
        const int32_t a = i + k, b = i + k + half;
        const double vr = re[b] * c - im[b] * sn;
        const double vi = re[b] * sn + im[b] * c;
        re[b] = re[a] - vr, im[b] = im[a] - vi;
        re[a] += vr, im[a] += vi;
      }
    }
  }
}

void reverb_split_spectra(const Reverb &r, float scale, float *left_re, float *left_im, float *right_re,
                          float *right_im) {
  const double *re = r.work_re, *im = r.work_im;
  // With Z the transform of left + i right: 2 L[k] = Z[k] + conj(Z[N-k]) and
  // 2 R[k] = (Z[k] - conj(Z[N-k])) / i.
  for (int32_t k = 1; k < kReverbBlock; ++k) {
    const int32_t m = kFftSize - k;
    left_re[k] = static_cast<float>((re[k] + re[m]) * scale);
    left_im[k] = static_cast<float>((im[k] - im[m]) * scale);
    right_re[k] = static_cast<float>((im[k] + im[m]) * scale);
    right_im[k] = static_cast<float>((re[m] - re[k]) * scale);
  }
  left_re[0] = static_cast<float>(2.0 * re[0] * scale);
  left_im[0] = static_cast<float>(2.0 * re[kReverbBlock] * scale);
  right_re[0] = static_cast<float>(2.0 * im[0] * scale);
  right_im[0] = static_cast<float>(2.0 * im[kReverbBlock] * scale);
}

void reverb_process(Reverb &r) {
  const int32_t w = r.partitions;
  bool silent = true;
  for (const auto &line : r.in_line) {
    for (int32_t i = kReverbBlock; i < kFftSize; ++i) silent = silent && line[i] == 0.0f;  // NaN is sound
  }
  if (!silent) {
    r.silent_blocks = 0;
  } else if (r.silent_blocks < w + 2) {
    r.silent_blocks += 1;
  }
  if (r.silent_blocks > w + 1) {
    // The ring holds only spectra of silence by now: the output is exactly 0.
    for (int32_t c = 0; c < 2; ++c) {
      for (float &v : r.out_block[c]) v = 0.0f;
      for (float &v : r.in_line[c]) v = 0.0f;
    }
    return;
  }

  r.ring_index = (r.ring_index + w - 1) % w;
  for (int32_t i = 0; i < kFftSize; ++i) {
    r.work_re[i] = r.in_line[0][i];
    r.work_im[i] = r.in_line[1][i];
  }
  reverb_fft(r, false);
  const size_t newest = static_cast<size_t>(r.ring_index) * kReverbBlock;
  reverb_split_spectra(r, 1.0f, &r.input_re[0][newest], &r.input_im[0][newest], &r.input_re[1][newest],
                       &r.input_im[1][newest]);

  for (int32_t c = 0; c < 2; ++c) {
    float *acc_re = r.acc_re, *acc_im = r.acc_im;
    for (int32_t b = 0; b < kReverbBlock; ++b) acc_re[b] = acc_im[b] = 0.0f;
    float dc = 0.0f, nyquist = 0.0f;
    for (int32_t k = 0; k < w; ++k) {
      const size_t in = static_cast<size_t>((r.ring_index + k) % w) * kReverbBlock;
      const size_t h = static_cast<size_t>(k) * kReverbBlock;
      const float *xr = &r.input_re[c][in], *xi = &r.input_im[c][in];
      const float *hr = &r.impulse_re[c][h], *hi = &r.impulse_im[c][h];
      // Bin 0 holds two real bins; the complex product there is replaced below.
      dc += xr[0] * hr[0];
      nyquist += xi[0] * hi[0];
      multiply_accumulate(acc_re, acc_im, xr, xi, hr, hi);
    }
    acc_re[0] = dc;
    acc_im[0] = nyquist;
    // Channel c of the combined inverse: left in the real part, right in the
    // imaginary part, each spectrum made whole by conjugate symmetry.
    for (int32_t k = 1; k < kReverbBlock; ++k) {
      const int32_t m = kFftSize - k;
      if (c == 0) {
        r.work_re[k] = acc_re[k], r.work_im[k] = acc_im[k];
        r.work_re[m] = acc_re[k], r.work_im[m] = -acc_im[k];
      } else {
        r.work_re[k] -= acc_im[k], r.work_im[k] += acc_re[k];
        r.work_re[m] += acc_im[k], r.work_im[m] += acc_re[k];
      }
    }
    if (c == 0) {
      r.work_re[0] = dc, r.work_im[0] = 0.0;
      r.work_re[kReverbBlock] = nyquist, r.work_im[kReverbBlock] = 0.0;
    } else {
      r.work_im[0] = dc;
      r.work_im[kReverbBlock] = nyquist;
    }
  }
  reverb_fft(r, true);
  for (int32_t i = 0; i < kReverbBlock; ++i) {
    r.out_block[0][i] = static_cast<float>(r.work_re[kReverbBlock + i]);
    r.out_block[1][i] = static_cast<float>(r.work_im[kReverbBlock + i]);
    r.in_line[0][i] = r.in_line[0][kReverbBlock + i];
    r.in_line[1][i] = r.in_line[1][kReverbBlock + i];
  }
}

}  // namespace synth_detail
