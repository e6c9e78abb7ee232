// The block forms of the compressor, limiter, chorus, flanger and delay against their plain
// per-sample forms with libm: the compressor's and limiter's fast log2 and exp2 within a stated
// bound on full-scale signals, the held-parameter runs of the others to the bit.
#include "effects/effects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/fast_math.hpp"

namespace effects = native_engine::effects;
namespace dsp = native_engine::dsp;
using effects::Insert;

namespace {

constexpr unsigned form_rate = 48000;
constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
// What the fast log2 and exp2 may move a compressor's output by, at full scale (about −100 dB).
constexpr float dynamics_bound = 1e-5f;

// Only the fields these tests need are set. The equaliser test fills its own record, since its
// settings travel in eq_bands and not in params.
Insert build_insert(const std::string& type, native_engine::NumberMap params) {
  effects::InsertSpec record;
  record.id = "fx";
  record.type = type;
  record.enabled = true;
  record.params = std::move(params);
  return Insert::build(record, form_rate);
}

// Both channels must have the same length: the loops below take their count from left and index
// right by it.
struct StereoPair {
  std::vector<float> left, right;
};

// The compressor and limiter as plain per-sample code with libm: retune and process.
class PlainDynamics {
public:
  // Settings are read once, by index, from the built insert, so both forms work from the values it
  // holds. Nothing here follows a later change of a parameter. The look-ahead is 0.006 × 48000 =
  // 288 samples.
  PlainDynamics(const Insert& insert, unsigned sample_rate)
      : look_ahead_(static_cast<std::size_t>(std::lround(0.006 * sample_rate))),
        left_(look_ahead_ + 4), right_(look_ahead_ + 4) {
    const auto& p = insert.params();
    const float sr = static_cast<float>(sample_rate);
    // One-pole coefficient for a time constant: after that many seconds the distance to the target
    // has shrunk to 1/e. For 1 ms at 48 kHz it is exp(−1/48), about 0.979.
    auto coefficient = [&](float seconds) { return std::exp(-1.0f / (seconds * sr)); };
    if (insert.type() == Insert::Type::compressor) {
      // These three come first because the make-up gain below calls curve(), which reads them.
      threshold_ = p[0], ratio_ = std::max(p[1], 1.0f), knee_ = std::max(p[4], 0.0f);
      attack_ = coefficient(std::max(p[2] / 1000.0f, 0.0001f));
      release_ = coefficient(std::max(p[3] / 1000.0f, 0.001f));
      // Gives back 0.6 of the decibels that a full-scale peak loses. With threshold −60, ratio 20
      // and no knee, curve(0) is −57 dB, so this factor adds 34.2 dB. The floor under gain() keeps
      // the division finite.
      makeup_ = gain(p[5]) * std::pow(1.0f / std::max(gain(curve(0.0f)), 0.000001f), 0.6f);
    } else {
      threshold_ = p[0], ratio_ = 20.0f, knee_ = 0.0f;
      attack_ = coefficient(0.001f);
      release_ = coefficient(std::max(p[1] / 1000.0f, 0.001f));
      // At ratio 20 without a knee a 0 dB peak loses 0.95 of the threshold's depth: for −24 that
      // is 22.8 dB, of which 13.68 dB is given back. A threshold of 0 or above gets no make-up.
      makeup_ = threshold_ < 0.0f ? std::pow(1.0f / std::max(gain(0.95f * threshold_), 0.000001f), 0.6f) : 1.0f;
    }
  }

  // Works in place, and carries the envelope and both delay lines over to the next call. One peak
  // drives one gain for both channels, so the stereo balance holds.
  void process(StereoPair& audio) {
    const float look_ahead = static_cast<float>(look_ahead_);
    for (std::size_t i = 0; i < audio.left.size(); ++i) {
      const float peak = std::max(std::fabs(audio.left[i]), std::fabs(audio.right[i]));
      // The floor turns silence into −180 dB. Without it log10(0) is minus infinity, and curve()
      // would subtract that from itself and put a NaN in the envelope for good.
      const float target = curve(20.0f * std::log10(std::max(peak, 1e-9f)));
      // The envelope is a gain change in decibels, at or below 0 for ratios of 1 and up. Above the
      // target means more reduction is called for, hence the attack coefficient; otherwise it
      // recovers with the release.
      envelope_ = target + (envelope_ - target) * (envelope_ > target ? attack_ : release_);
      left_.push(audio.left[i]);
      right_.push(audio.right[i]);
      const float g = gain(envelope_) * makeup_;
      // The push comes first, so this reads the input of 288 samples ago, while the gain already
      // reflects the newest peak. Input 700 therefore leaves at 988, a figure the non-finite test
      // relies on.
      audio.left[i] = left_.read(look_ahead) * g;
      audio.right[i] = right_.read(look_ahead) * g;
    }
  }

  float envelope() const { return envelope_; }

private:
  static float gain(float db) { return std::pow(10.0f, db / 20.0f); }
  // Returns the gain change in decibels for a level x, not the output level: 0 below the knee,
  // negative above. With threshold −30, ratio 4 and knee 40, x = −30 gives 400 × (−0.75) / 80 =
  // −3.75 dB.
  float curve(float x) const {
    const float d = x - threshold_;
    float out = x;
    // The test for a knee above 0 guards the division by the knee width: a hard knee with d
    // exactly 0 would otherwise give 0/0. At d = knee/2 the quadratic meets the straight line, so
    // the curve has no step.
    if (knee_ > 0.0f && knee_ / 2.0f >= std::fabs(d))
      out = x + (d + knee_ / 2.0f) * (d + knee_ / 2.0f) * (1.0f / ratio_ - 1.0f) / (2.0f * knee_);
    else if (d > knee_ / 2.0f)
      out = threshold_ + d / ratio_;
    return out - x;
  }

  std::size_t look_ahead_;
  dsp::DelayLine left_, right_;
  float threshold_ = 0, ratio_ = 1, knee_ = 0, attack_ = 0, release_ = 0, makeup_ = 1, envelope_ = 0;
};

// Processes in the player's blocks of 128 frames, or in one call for a block of 0.
void run_blocks(Insert& insert, StereoPair& audio, std::size_t block = 128) {
  if (block == 0) block = audio.left.size();
  for (std::size_t first = 0; first < audio.left.size(); first += block) {
    // The last block may be short: 20000 samples in blocks of 300 end with one of 200.
    const std::size_t n = std::min(block, audio.left.size() - first);
    insert.process(std::span(audio.left).subspan(first, n), std::span(audio.right).subspan(first, n));
  }
}

StereoPair signal(std::size_t n, const std::function<float(std::size_t)>& left, const std::function<float(std::size_t)>& right) {
  StereoPair s{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) s.left[i] = left(i), s.right[i] = right(i);
  return s;
}

float tone(std::size_t i, float frequency, float amplitude) {
  // The phase is a single-precision product, so its rounding grows with i. That does no harm here,
  // as both forms are fed the same generated samples.
  return amplitude * std::sin(two_pi * frequency * static_cast<float>(i) / static_cast<float>(form_rate));
}

// Stricter than comparing floats with ==: +0 and −0 count as different, and a NaN matches only a
// NaN with the same bits.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(PlainForms, CompressorAndLimiterStayWithinTheirBoundOfTheLibmForm) {
  const std::size_t n = 48000;
  // A fixed seed keeps the noise the same from run to run. It is drawn into vectors up front
  // because the signal callbacks are called again for each setting and must return the same
  // samples.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> noise_left(n), noise_right(n);
  for (std::size_t i = 0; i < n; ++i) noise_left[i] = noise(random), noise_right[i] = noise(random);

  struct Signal {
    const char* what;
    std::function<float(std::size_t)> left, right;
  };
  // The levels cover both directions of the envelope and both sides of the knee. The sweep climbs
  // 60 dB in a second, so at sample 24000 it stands at −30 dB; the fast attack jumps 60 dB in one
  // sample; the bursts switch the channels at unrelated periods.
  const Signal signals[] = {
      {"silence", [](std::size_t) { return 0.0f; }, [](std::size_t) { return 0.0f; }},
      {"full scale", [](std::size_t) { return 1.0f; }, [](std::size_t) { return -1.0f; }},
      {"full-scale tones", [](std::size_t i) { return tone(i, 997, 1.0f); }, [](std::size_t i) { return tone(i, 61, 1.0f); }},
      {"full-scale noise", [&](std::size_t i) { return noise_left[i]; }, [&](std::size_t i) { return noise_right[i]; }},
      {"a sweep through the knee", [](std::size_t i) { return tone(i, 440, std::pow(10.0f, (-60.0f + 60.0f * i / n) / 20.0f)); },
       [](std::size_t) { return 0.0f; }},
      {"a fast attack", [](std::size_t i) { return i < 10000 ? 0.001f : 1.0f; }, [](std::size_t i) { return i < 10000 ? 0.0f : 0.9f; }},
      {"a long release", [](std::size_t i) { return i < 4000 ? tone(i, 220, 1.0f) : tone(i, 220, 0.01f); },
       [](std::size_t i) { return i < 4000 ? 1.0f : 0.0f; }},
      {"bursts", [](std::size_t i) { return (i / 3000) % 2 ? tone(i, 3000, 1.0f) : 0.0f; },
       [](std::size_t i) { return (i / 700) % 2 ? 0.5f : -0.25f; }},
  };
  struct Setting {
    const char* type;
    native_engine::NumberMap params;
  };
  // These include the ends of the curve: a hard knee at ratio 20, a knee 40 dB wide, ratio 1,
  // which reduces nothing, and a limiter ceiling of 0, where the make-up gain is 1.
  const Setting settings[] = {
      {"compressor", {}},
      {"compressor", {{"thresholdDb", -60}, {"ratio", 20}, {"kneeDb", 0}, {"attackMs", 0.1f}, {"makeupDb", 24}}},
      {"compressor", {{"thresholdDb", -30}, {"ratio", 4}, {"kneeDb", 40}, {"releaseMs", 2000}}},
      {"compressor", {{"thresholdDb", 0}, {"ratio", 1}, {"kneeDb", 6}}},
      {"limiter", {}},
      {"limiter", {{"ceilingDb", -24}, {"releaseMs", 1000}}},
      {"limiter", {{"ceilingDb", 0}, {"releaseMs", 5}}},
  };
  float worst = 0;
  for (const Setting& setting : settings) {
    for (const Signal& s : signals) {
      Insert insert = build_insert(setting.type, setting.params);
      PlainDynamics plain(insert, form_rate);
      // Two copies of one input, because both forms overwrite what they are given.
      StereoPair fast = signal(n, s.left, s.right), reference = fast;
      run_blocks(insert, fast);
      plain.process(reference);
      for (std::size_t i = 0; i < n; ++i) {
        const float error = std::max(std::fabs(fast.left[i] - reference.left[i]), std::fabs(fast.right[i] - reference.right[i]));
        worst = std::max(worst, error);
        // ASSERT leaves the test at the first sample out of bounds, so a mismatch gives one
        // message and not thousands.
        ASSERT_LE(error, dynamics_bound) << setting.type << " " << s.what << " at " << i;
      }
      // This tolerance is in decibels, not sample values: 1e-4 dB is a gain ratio of about
      // 1.00001.
      EXPECT_NEAR(insert.gain_envelope_db(), plain.envelope(), 1e-4) << setting.type << " " << s.what;
    }
  }
  std::printf("worst difference from the libm form: %.3g\n", worst);
}

// A sample that is not finite reaches the output at once when it takes the envelope with it (the
// detector's peak follows std::max, so a NaN on the right does not), else after the look-ahead.
// Up to the end of that 128-frame block the output is the libm form's with every sample that is
// not finite as 0; from the next block on it is the libm form started afresh, empty look-ahead
// and all.
TEST(PlainForms, CompressorStartsAgainAfterANonFiniteInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    bool left;  // the channel it arrives on
    float value;
    // 700 when the envelope is hit, as its NaN spoils the gain at once. An infinite peak does this
    // too, since curve() then subtracts infinity from infinity. The NaN on the right leaves the
    // envelope alone and shows only after the look-ahead, at 700 + 288 = 988.
    std::size_t first_out;  // where the libm form first gives a sample that is not finite
  } cases[] = {{"NaN on the left", true, nan, 700}, {"NaN on the right", false, nan, 988},
               {"infinity on the left", true, inf, 700}, {"minus infinity on the right", false, -inf, 700}};
  for (const Case& c : cases) {
    for (const char* type : {"compressor", "limiter"}) {
      Insert insert = build_insert(type, {});
      const StereoPair input = signal(2000, [](std::size_t i) { return tone(i, 440, 0.8f); },
                                  [](std::size_t i) { return tone(i, 300, 0.8f); });
      StereoPair fast = input;
      (c.left ? fast.left : fast.right)[700] = c.value;
      StereoPair plain = fast;
      run_blocks(insert, fast);
      PlainDynamics(insert, form_rate).process(plain);
      std::size_t first_out = 0;
      while (std::isfinite(plain.left[first_out]) && std::isfinite(plain.right[first_out])) ++first_out;
      ASSERT_EQ(first_out, c.first_out) << c.what << " " << type;
      // The first block boundary after the bad output: 700 lies in block 5, giving 768, and 988 in
      // block 7, giving 1024.
      const std::size_t next_block = (first_out / 128 + 1) * 128;
      // Cut from the untouched input, because fast already holds output by now.
      StereoPair fresh{std::vector(input.left.begin() + next_block, input.left.end()),
                   std::vector(input.right.begin() + next_block, input.right.end())};
      PlainDynamics(insert, form_rate).process(fresh);
      for (std::size_t i = 0; i < fast.left.size(); ++i) {
        // Picks the reference for sample i: the first libm run with its non-finite samples as 0 up
        // to next_block, then the fresh run, whose index starts at 0 there.
        auto expected = [&](const std::vector<float>& before, const std::vector<float>& after) {
          if (i >= next_block) return after[i - next_block];
          return std::isfinite(before[i]) ? before[i] : 0.0f;
        };
        ASSERT_LE(std::fabs(fast.left[i] - expected(plain.left, fresh.left)), dynamics_bound)
            << c.what << " " << type << " at " << i;
        ASSERT_LE(std::fabs(fast.right[i] - expected(plain.right, fresh.right)), dynamics_bound)
            << c.what << " " << type << " at " << i;
      }
      // Matching samples alone would not show the state left behind, so the reported envelope is
      // checked as well.
      EXPECT_TRUE(std::isfinite(insert.gain_envelope_db())) << c.what << " " << type;
    }
  }
}

TEST(PlainForms, DynamicsGiveTheSameSamplesOnEveryRunAndForAnyCallLength) {
  for (const char* type : {"compressor", "limiter"}) {
    // Builds a new insert for each call, so no state passes from one rendering to the next.
    auto render = [&](std::size_t block) {
      Insert insert = build_insert(type, {{"thresholdDb", -24}});
      StereoPair audio = signal(20000, [](std::size_t i) { return tone(i, 997, 1.0f) * ((i / 5000) % 2 ? 1.0f : 0.1f); },
                            [](std::size_t i) { return tone(i, 50, 0.7f); });
      run_blocks(insert, audio, block);
      return audio;
    };
    const StereoPair first = render(128), again = render(128);
    EXPECT_TRUE(same_bits(first.left, again.left) && same_bits(first.right, again.right)) << type;
    // Single samples, lengths that do not line up with 128, and 0, which makes one call of all
    // 20000 samples.
    for (std::size_t block : {1u, 5u, 300u, 0u}) {
      const StereoPair other = render(block);
      EXPECT_TRUE(same_bits(first.left, other.left) && same_bits(first.right, other.right)) << type << " " << block;
    }
  }
}

namespace {

// The chorus, flanger and delay as plain per-sample code: each parameter's smoother stepped every
// sample, the equal-power law by libm, the LFO by
// the sine the engine's LFOs share.
struct PlainModulation {
  // A copy taken at construction, so the object must be made before the insert processes anything;
  // otherwise its smoothers would start from a later point than the insert did.
  std::array<native_engine::dsp::Smoother, effects::max_params> smoothers;
  dsp::DelayLine left, right;
  // Counted in turns, not radians, and kept below 1 by the floor in chorus(). At 10 Hz it gains
  // 1/4800 per sample.
  float phase = 0.0f;

  explicit PlainModulation(const Insert& insert, std::size_t capacity)
      : smoothers(insert.smoothers()), left(capacity), right(capacity) {}

  // Equal-power crossfade: m = 0 gives the dry signal, and m = 0.5 gives both at about 0.707.
  static float mix(float dry, float wet, float m) {
    const float theta = std::clamp(m, 0.0f, 1.0f) * (std::numbers::pi_v<float> / 2.0f);
    return dry * std::cos(theta) + wet * std::sin(theta);
  }

  void chorus(StereoPair& audio, bool flanger) {
    for (std::size_t i = 0; i < audio.left.size(); ++i) {
      // Each smoother must be stepped exactly once per sample, before the channel loop; stepping
      // per channel would make the glides run twice as fast. The flanger has its feedback at index
      // 3, which moves its mix to 4.
      const float rate_hz = smoothers[0].step_rt(), depth = smoothers[1].step_rt(), delay = smoothers[2].step_rt();
      const float feedback = flanger ? smoothers[3].step_rt() : 0.0f;
      const float m = smoothers[flanger ? 4 : 3].step_rt();
      const float lfo = dsp::sine_of_turn(phase);
      phase += rate_hz / static_cast<float>(form_rate);
      phase -= std::floor(phase);
      const float d = (delay + depth * lfo) / 1000.0f * static_cast<float>(form_rate);
      // A deep LFO can swing the delay below zero: a depth of 20 ms round a delay of 1 ms reaches
      // −19 ms. The floor stops that, at 0 for the chorus and 128 samples for the flanger.
      const float samples = d >= (flanger ? 128.0f : 0.0f) ? d : (flanger ? 128.0f : 0.0f);
      for (auto [x, line] : {std::pair{&audio.left[i], &left}, std::pair{&audio.right[i], &right}}) {
        // The read comes before the push here, so the newest entry is already one sample old;
        // taking 1 off makes the total delay equal samples.
        const float y = line->read(samples - 1.0f);
        line->push(*x + feedback * y);
        *x = mix(*x, y, m);
      }
    }
  }

  void delay(StereoPair& audio) {
    for (std::size_t i = 0; i < audio.left.size(); ++i) {
      const float time_ms = smoothers[0].step_rt(), feedback = smoothers[1].step_rt(), m = smoothers[2].step_rt();
      const float y = left.read(time_ms / 1000.0f * static_cast<float>(form_rate) - 1.0f);
      // One line serves both channels: it stores their average plus the feedback, and both get the
      // same echo. The push must precede the two writes below, which overwrite the dry input.
      left.push((audio.left[i] + audio.right[i]) * 0.5f + feedback * y);
      audio.left[i] = mix(audio.left[i], y, m);
      audio.right[i] = mix(audio.right[i], y, m);
    }
  }
};

}  // namespace

TEST(PlainForms, HeldParametersGiveTheSamplesOfStepping) {
  struct Case {
    const char* type;
    native_engine::NumberMap params;
    std::size_t change_param;  // moved part-way, so that its smoother glides and settles again
    float change_to;
  };
  const Case cases[] = {
      {"chorus", {}, 3, 0.9f},
      {"chorus", {{"rateHz", 10}, {"depthMs", 20}, {"delayMs", 1}}, 0, 0.05f},
      {"flanger", {{"feedback", -0.95f}}, 3, 0.95f},
      {"delay", {}, 0, 900.0f},
      {"delay", {{"timeMs", 2}, {"feedback", 0.9f}}, 0, 1.0f},
      {"delay", {{"timeMs", 3.0f}}, 2, 0.1f},  // an echo of 143 samples, just longer than a block
  };
  for (const Case& c : cases) {
    for (std::size_t block : {128u, 1000u}) {
      Insert insert = build_insert(c.type, c.params);
      const bool delay = std::string(c.type) == "delay";
      // Made before the first run_blocks, so that it copies the smoothers in their starting state.
      // The delay gets 100800 samples of line, enough for the 900 ms case, which needs 43200.
      PlainModulation plain(insert, delay ? static_cast<std::size_t>(2.1 * form_rate) : static_cast<std::size_t>(0.1 * form_rate));
      StereoPair fast = signal(96000, [](std::size_t i) { return tone(i, 997, 1.0f); }, [](std::size_t i) { return tone(i, 3001, 0.5f); });
      StereoPair reference = fast;
      // Held for a while, then moved: the glide, then held again for the rest.
      StereoPair head{std::vector(fast.left.begin(), fast.left.begin() + 30000), std::vector(fast.right.begin(), fast.right.begin() + 30000)};
      StereoPair tail{std::vector(fast.left.begin() + 30000, fast.left.end()), std::vector(fast.right.begin() + 30000, fast.right.end())};
      run_blocks(insert, head, block);
      // The change falls between two calls, at sample 30000, even when the head ended on a short
      // block.
      insert.set_param(c.change_param, c.change_to);
      run_blocks(insert, tail, block);
      StereoPair reference_head{std::vector(reference.left.begin(), reference.left.begin() + 30000),
                            std::vector(reference.right.begin(), reference.right.begin() + 30000)};
      StereoPair reference_tail{std::vector(reference.left.begin() + 30000, reference.left.end()),
                            std::vector(reference.right.begin() + 30000, reference.right.end())};
      auto process = [&](StereoPair& audio) { delay ? plain.delay(audio) : plain.chorus(audio, std::string(c.type) == "flanger"); };
      process(reference_head);
      // Only the target moves, so the glide starts from the current value, and only after the
      // reference head has run. The value is read back from the insert, so that both glide to what
      // it actually stored.
      plain.smoothers[c.change_param].target = insert.params()[c.change_param];
      process(reference_tail);
      EXPECT_TRUE(same_bits(head.left, reference_head.left) && same_bits(head.right, reference_head.right)) << c.type << " " << block;
      EXPECT_TRUE(same_bits(tail.left, reference_tail.left) && same_bits(tail.right, reference_tail.right)) << c.type << " " << block;
      // Shows that the tail of 66000 samples held both the glide and a settled stretch after it;
      // without this the comparison might have covered the glide alone.
      EXPECT_TRUE(insert.smoothers()[c.change_param].settled()) << c.type << ": the glide settled again";
    }
  }
}

TEST(PlainForms, EqualiserSectionsRunTogetherGiveTheSamplesOfOneAfterTheOther) {
  const std::vector<effects::EqBandSpec> all = {
      {"highpass", 80, 0, 0, true},      {"lowshelf", 200, 3, 0, true},  {"peaking", 2500, -4, 1.2f, false},
      {"peaking", 900, 6, 2.0f, true},   {"highshelf", 8000, 2, 0, true}, {"notch", 60, 0, 4, true},
      {"lowpass", 12000, 3, 0, true},
  };
  // The third band is disabled, so these counts leave 1, 2, 2, 4 and 6 active sections: odd and
  // even numbers, and a gap in the middle of the list.
  for (std::size_t count : {1u, 2u, 3u, 5u, 7u}) {
    effects::InsertSpec record;
    record.id = "eq";
    record.type = "eq";
    record.enabled = true;
    record.eq_bands.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    Insert eq = Insert::build(record, form_rate);
    StereoPair fast = signal(5000, [](std::size_t i) { return tone(i, 997, 1.0f); }, [](std::size_t i) { return tone(i, 70, 0.5f); });
    StereoPair reference = fast;
    // Fifty calls of 100 samples, so the filter states have to carry over from call to call.
    run_blocks(eq, fast, 100);
    for (const effects::EqBandSpec& band : record.eq_bands) {
      if (!band.enabled) continue;
      const auto c = dsp::biquad_coefficients(dsp::parse_filter_kind(band.type), band.frequency, band.q, band.gain, form_rate);
      // New state for each band and channel. Running the whole signal through one band before the
      // next is a fair reference, because a section depends only on its own input and its own
      // past.
      dsp::BiquadState l, r;
      for (std::size_t i = 0; i < reference.left.size(); ++i) {
        reference.left[i] = l.step_rt(c, reference.left[i]);
        reference.right[i] = r.step_rt(c, reference.right[i]);
      }
    }
    EXPECT_TRUE(same_bits(fast.left, reference.left) && same_bits(fast.right, reference.right)) << count << " bands";
  }
}
