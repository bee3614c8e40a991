#pragma once
// Signal processing: FFT resampling and EBU R128 loudness (K-weighting, gated
// integrated loudness, loudness range, true peak by 4x FFT oversampling).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/json.hpp"

namespace dsp {

using Channels = std::vector<std::vector<float>>;

// Band-limited resampling through one real FFT of the whole signal (any
// length): the spectrum is cut or zero-padded to the new length.
std::vector<float> resample(const std::vector<float>& x, int64_t sr_in, int64_t sr_out);
// n_in × sr_out ÷ sr_in, rounded to the nearest whole number (ties to even).
int64_t resampled_length(int64_t n_in, int64_t sr_in, int64_t sr_out);

// Measurement constants.
constexpr double BLOCK_S = 0.4, BLOCK_STEP_S = 0.1;
constexpr double SHORT_S = 3.0, SHORT_STEP_S = 1.0;
constexpr double ABS_GATE = -70.0;
constexpr double REL_GATE_I = -10.0, REL_GATE_LRA = -20.0;
constexpr double LRA_LOW = 10.0, LRA_HIGH = 95.0;
constexpr double OFFSET = -0.691;
constexpr double POWER_FLOOR = 1e-20;
constexpr int OVERSAMPLE = 4;
constexpr double TRUE_PEAK_SPAN_S = 600.0;
// 1.0, 1.0, 1.0, 1.41, 1.41, then 1.0 for every further channel.
double channel_weight(size_t index);

// Loudness record: null members are JSON nulls.
struct Loudness {
    std::optional<double> lufs;       // LUFS, 2 decimals
    std::optional<double> lra;        // LU, 2 decimals
    std::optional<double> true_peak;  // dBTP, 2 decimals
};
Json to_json(const Loudness& l);

// Integrated loudness, range and true peak of equally long channels at rate fs.
Loudness loudness(const Channels& channels, int64_t fs);

// One direct-form biquad, a0 normalised to 1.
struct Biquad {
    double b0, b1, b2, a1, a2;
};
// The two K-weighting stages (high shelf, then high pass) for rate fs.
std::array<Biquad, 2> _k_coeffs(double fs);
// The K-weighted signal: both stages from zero state, in double precision.
std::vector<double> _k_weight(const std::vector<float>& x, double fs);
// Short-term loudness of every 3 s window (1 s steps); nothing when the
// signal is shorter than one window.
std::optional<std::vector<double>> _short_term(const Channels& channels, int64_t fs);
// dBTP of the 4x FFT-oversampled first 600 s of each channel; nothing when 0.
std::optional<double> _true_peak(const Channels& channels, int64_t fs);

}  // namespace dsp
