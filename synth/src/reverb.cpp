// The reverb's block work, on the render thread. Each level transforms its
// input line (both channels in one complex transform), multiplies and
// accumulates the spectra over its partitions and transforms back. The work
// is cut into units of similar cost so that no call carries a burst: the
// head's sums over its older partitions are done at the 128-frame ticks
// before a 512-frame block edge, the rest of its work, which needs the
// completed block, at the edge; the tail's is done a slice per tick between
// block edges.
#include "synth_internal.h"

namespace synth_detail {

void fft_forward(const Kernels &k, const FftPlan &plan, float *re, float *im) {
  for (int32_t unit = 0; unit < plan.passes - 2; ++unit) fft_unit(k, plan, re, im, unit);
}

void fft_unit(const Kernels &k, const FftPlan &plan, float *re, float *im, int32_t unit) {
  if (unit == 0) {
    k.fft_first_passes(re, im, plan.size, plan.twiddle_re.get(), plan.twiddle_im.get());
  } else {
    const int32_t half = 4 << unit;
    k.fft_pass(re, im, plan.size, half, &plan.twiddle_re[half - 1], &plan.twiddle_im[half - 1]);
  }
}

void fft_split_spectra(const float *re, const float *im, int32_t n, float scale, float *left_re, float *left_im,
                       float *right_re, float *right_im) {
  const int32_t half = n / 2;
  // With Z the transform of left + i right: 2 L[k] = Z[k] + conj(Z[n-k]) and
  // 2 R[k] = (Z[k] - conj(Z[n-k])) / i.
  for (int32_t k = 1; k < half; ++k) {
    const int32_t m = n - k;
    left_re[k] = (re[k] + re[m]) * scale;
    left_im[k] = (im[k] - im[m]) * scale;
    right_re[k] = (im[k] + im[m]) * scale;
    right_im[k] = (re[m] - re[k]) * scale;
  }
  left_re[0] = 2.0f * re[0] * scale;
  left_im[0] = 2.0f * re[half] * scale;
  right_re[0] = 2.0f * im[0] * scale;
  right_im[0] = 2.0f * im[half] * scale;
}

namespace {

// The whole conjugate-symmetric spectrum of left + i right from the two
// accumulated half spectra, written in bit-reversed order for the inverse:
// one piece of kCombineBins bins. The scattered stores make this slow for
// the tail's long transform, hence the pieces.
void combine(ReverbLevel &l, int32_t piece) {
  const int32_t b = l.block, n = 2 * b;
  const int32_t *rev = l.fft.reversed.get();
  float *re = l.work_re.get(), *im = l.work_im.get();
  const float *lr = l.acc_re[0].get(), *li = l.acc_im[0].get();
  const float *rr = l.acc_re[1].get(), *ri = l.acc_im[1].get();
  // The plan's reversal is its own inverse: natural index j goes to rev[j].
  const int32_t to = (piece + 1) * kCombineBins;
  for (int32_t k = piece == 0 ? 1 : piece * kCombineBins; k < to; ++k) {
    const int32_t at = rev[k], mirror = rev[n - k];
    re[at] = lr[k] - ri[k], im[at] = li[k] + rr[k];
    re[mirror] = lr[k] + ri[k], im[mirror] = rr[k] - li[k];
  }
  if (piece != 0) return;
  re[rev[0]] = l.dc[0], im[rev[0]] = l.dc[1];
  re[rev[b]] = l.nyquist[0], im[rev[b]] = l.nyquist[1];
}

}  // namespace

void reverb_level_load(ReverbLevel &l, float *line_left, float *line_right) {
  const int32_t b = l.block, n = 2 * b;
  const int32_t *rev = l.fft.reversed.get();
  float *re = l.work_re.get(), *im = l.work_im.get();
  for (int32_t i = 0; i < n; ++i) re[i] = line_left[rev[i]], im[i] = line_right[rev[i]];
  for (float *line : {line_left, line_right}) {
    for (int32_t i = 0; i < b; ++i) line[i] = line[b + i];
  }
}

// A block's work in units. The first `early` units use only the spectra of
// earlier blocks: 0 moves the ring on and clears the sums, then one unit per
// channel and partition 1..P-1 of multiply-accumulate. The rest need the new
// block: the forward transform's units (see fft_unit), one unit that stores
// its spectra, partition 0's multiply-accumulate for each channel, the
// combine's pieces, the inverse transform's units and one that writes the
// output.
void reverb_level_steps(const Kernels &k, ReverbLevel &l, float *out_left, float *out_right, int32_t from,
                        int32_t to) {
  const int32_t b = l.block, n = 2 * b, p = l.partitions, early = l.early;
  const int32_t transform = l.fft.passes - 2, split = early + transform, combined = split + 3;
  const int32_t inverse = combined + b / kCombineBins, write = inverse + transform;
  float *re = l.work_re.get(), *im = l.work_im.get();
  auto accumulate = [&](int32_t c, int32_t part) {
    const size_t in = static_cast<size_t>((l.ring_index + part) % p) * b;
    const size_t h = static_cast<size_t>(part) * b;
    const float *xr = &l.input_re[c][in], *xi = &l.input_im[c][in];
    const float *hr = &l.impulse_re[c][h], *hi = &l.impulse_im[c][h];
    // Bin 0 holds two real bins; the complex product there is replaced in combine.
    l.dc[c] += xr[0] * hr[0];
    l.nyquist[c] += xi[0] * hi[0];
    k.multiply_accumulate(l.acc_re[c].get(), l.acc_im[c].get(), xr, xi, hr, hi, b);
  };
  for (int32_t step = from; step < to; ++step) {
    if (step == 0) {
      l.ring_index = (l.ring_index + p - 1) % p;
      for (int32_t c = 0; c < 2; ++c) {
        for (int32_t i = 0; i < b; ++i) l.acc_re[c][i] = l.acc_im[c][i] = 0.0f;
        l.dc[c] = l.nyquist[c] = 0.0f;
      }
    } else if (step < early) {
      const int32_t unit = step - 1;
      accumulate(unit / (p - 1), 1 + unit % (p - 1));
    } else if (step < split) {
      fft_unit(k, l.fft, re, im, step - early);
    } else if (step == split) {
      const size_t at = static_cast<size_t>(l.ring_index) * b;
      fft_split_spectra(re, im, n, 1.0f, &l.input_re[0][at], &l.input_im[0][at], &l.input_re[1][at],
                        &l.input_im[1][at]);
    } else if (step < combined) {
      accumulate(step - (split + 1), 0);
    } else if (step < inverse) {
      combine(l, step - combined);
    } else if (step < write) {
      // The inverse transform is the forward one with real and imaginary
      // parts exchanged.
      fft_unit(k, l.fft, im, re, step - inverse);
    } else {
      for (int32_t i = 0; i < b; ++i) out_left[i] = re[b + i], out_right[i] = im[b + i];
    }
  }
}

namespace {

// Everything a silent stretch leaves behind in the tail, zeroed once when the
// skipping starts, so that the first block of sound meets a clean state.
void clear_tail(ReverbLevel &t) {
  const size_t bins = static_cast<size_t>(t.partitions) * t.block;
  for (int32_t c = 0; c < 2; ++c) {
    for (size_t i = 0; i < bins; ++i) t.input_re[c][i] = t.input_im[c][i] = 0.0f;
    for (int32_t i = 0; i < t.block; ++i) t.acc_re[c][i] = t.acc_im[c][i] = t.result[c][i] = 0.0f;
    for (int32_t i = 0; i < 2 * t.block; ++i) t.line[c][i] = 0.0f;
    t.dc[c] = t.nyquist[c] = 0.0f;
  }
  for (int32_t i = 0; i < 2 * t.block; ++i) t.work_re[i] = t.work_im[i] = 0.0f;
}

// Every block that the response reaches back to is silent: the output is
// exactly 0 and the block work is skipped.
bool skipping(const Reverb &r) { return r.silent_blocks > r.partitions + 1; }

}  // namespace

void reverb_process(Reverb &r) {
  const int32_t w = r.partitions;
  bool silent = true;
  for (const auto &line : r.in_line) {
    for (int32_t i = kReverbBlock; i < kFftSize; ++i) silent = silent && line[i] == 0.0f;  // NaN is sound
  }
  const bool was_skipping = skipping(r);
  if (!silent) {
    r.silent_blocks = 0;
  } else if (r.silent_blocks < w + 2) {
    r.silent_blocks += 1;
  }
  r.blocks += 1;
  ReverbLevel &tail = r.tail;
  if (skipping(r)) {
    if (!was_skipping && tail.partitions > 0) clear_tail(tail);
    // The sums begun at the ticks are dropped; the first block of sound does
    // its whole work at its edge.
    r.head_done = 0;
    for (int32_t c = 0; c < 2; ++c) {
      for (float &v : r.out_block[c]) v = 0.0f;
      for (float &v : r.in_line[c]) v = 0.0f;
    }
    return;
  }
  if (tail.partitions > 0) {
    const auto filled = static_cast<int32_t>((r.blocks - 1) % kTailSlices);
    for (int32_t c = 0; c < 2; ++c) {
      float *to = &tail.line[c][tail.block + filled * kReverbBlock];
      for (int32_t i = 0; i < kReverbBlock; ++i) to[i] = r.in_line[c][kReverbBlock + i];
    }
  }
  if (was_skipping) {
    // The ticks rested. The head's ring holds only spectra of silent lines
    // (skipping began after more silent blocks than it has partitions), whose
    // products leave sums that start at zero exactly zero: of the older
    // partitions' work only the clearing is left to do.
    reverb_level_steps(*r.kernels, r.head, r.out_block[0], r.out_block[1], 0, 1);
    r.head_done = r.head.early;
  }
  reverb_level_load(r.head, r.in_line[0], r.in_line[1]);
  reverb_level_steps(*r.kernels, r.head, r.out_block[0], r.out_block[1], r.head_done, r.head.steps);
  r.head_done = 0;
  if (tail.partitions > 0) {
    const auto piece = static_cast<int32_t>((r.blocks + 1) % kTailSlices);
    for (int32_t c = 0; c < 2; ++c) {
      const float *from = &tail.result[c][piece * kReverbBlock];
      for (int32_t i = 0; i < kReverbBlock; ++i) r.out_block[c][i] += from[i];
    }
  }
}

bool reverb_at_rest(const Reverb &r) {
  if (!skipping(r)) return false;
  bool zero = true;
  for (const auto &line : r.in_line) {
    for (int32_t i = kReverbBlock; i < kReverbBlock + r.position; ++i) zero = zero && line[i] == 0.0f;
  }
  return zero;
}

// At rest the ticks do nothing and each edge finds a silent block and zeroes
// what is zero already; only the count of blocks, which sets the tail's
// phase, moves on.
void reverb_rest(Reverb &r, int32_t frames) {
  const int64_t to = static_cast<int64_t>(r.position) + frames;
  r.blocks += to / kReverbBlock;
  r.position = static_cast<int32_t>(to % kReverbBlock);
}

void reverb_tick(Reverb &r) {
  if (skipping(r)) return;
  // The head's sums over its older partitions, spread evenly over the ticks
  // before the edge, which is left with the new block's own work.
  ReverbLevel &head = r.head;
  const int32_t head_to = r.position / kReverbTick * head.early / (kTicksPerBlock - 1);
  reverb_level_steps(*r.kernels, head, r.out_block[0], r.out_block[1], r.head_done, head_to);
  r.head_done = head_to;
  ReverbLevel &tail = r.tail;
  if (tail.partitions == 0) return;
  // The first tick after the edge that completed a tail block takes slice 0;
  // the last slice writes the result before the edge that plays its first
  // piece, and the ticks of the block before that edge rest.
  const auto slice = static_cast<int32_t>(r.blocks % kTailSlices) * (kTicksPerBlock - 1) +
                     r.position / kReverbTick - 1;
  if (slice >= kTailTicks) return;
  // Slice 0 loads the line, which the next edge starts to overwrite. The
  // load's scattered reads cost about as much as kTailLoadUnits units, so the
  // units are shared out as if it were that many of them.
  constexpr int32_t kTailLoadUnits = 5;
  auto first_unit = [&tail](int32_t at) {
    const int32_t unit = at * (tail.steps + kTailLoadUnits) / kTailTicks - kTailLoadUnits;
    return unit > 0 ? unit : 0;
  };
  if (slice == 0) reverb_level_load(tail, tail.line[0].get(), tail.line[1].get());
  reverb_level_steps(*r.kernels, tail, tail.result[0].get(), tail.result[1].get(), first_unit(slice),
                     first_unit(slice + 1));
}

}  // namespace synth_detail
