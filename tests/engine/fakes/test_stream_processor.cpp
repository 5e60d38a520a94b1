// The frame road against scripted blocks: construction and destruction order, mode routing, the
// wet/dry mix, the enhancement flags, the speech probability's path and the detector's settings.
#include "engine/engine_test_support.h"
#include "engine/stream_processor.h"
#include "fakes/fake_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using calls_t = std::vector<std::string>;

class StreamChain : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::script().record_calls = true;
    }
    void TearDown() override { fake::reset(); }

    // One 48 kHz frame through a processor; returns the output.
    static std::vector<float> run(stream_processor& processor, const std::vector<float>& input,
                                  qvx_ts_process_result* result = nullptr) {
        std::vector<float> output(480);
        qvx_ts_process_result local{};
        EXPECT_EQ(processor.process_frame(input.data(), output.data(), result ? result : &local), QVX_ERROR_NONE);
        return output;
    }

    static calls_t frame_calls(stream_processor& processor, const std::vector<float>& input) {
        fake::clear_calls();
        run(processor, input);
        return fake::calls();
    }
};

TEST_F(StreamChain, BuildsEveryBlockInOrderAndDeletesThemInOrder) {
    qvx_ts_config config = qvx_ts_get_default_config();
    config.vad_mode = 2;
    config.bsd_low_vad_threshold = 35;
    config.bsd_inactive_speech_cooldown = 250;
    config.anc_mode = QVX_TS_ANC_MODE_OFF;  // every block is built whatever the settings
    {
        stream_processor processor(config);
        EXPECT_EQ(fake::calls(), (calls_t{"neural(48000,1,480)", "aeq(48000,1,480)", "rnnoise(480,1)", "agc(1,480)",
                                          "deesser(48000,1,480)", "limiter(-0.2,0.2,48000,1,480)",
                                          "limiter.set_channels(1)", "detector(480,2,35,250)"}));
        fake::clear_calls();
    }
    EXPECT_EQ(fake::calls(), (calls_t{"~neural", "~aeq", "~rnnoise", "~agc", "~deesser", "~limiter", "~detector"}));
}

// An output rate other than 48 kHz gets a second limiter at that rate, run on the resampled frame after
// the detector has seen the 48 kHz one.
TEST_F(StreamChain, OtherOutputRateGetsItsOwnLimiterAfterTheResampler) {
    qvx_ts_config config = qvx_ts_get_default_config();
    config.anc_mode = QVX_TS_ANC_MODE_OFF;
    config.output_sample_rate = 16000;
    {
        stream_processor processor(config);
        EXPECT_EQ(fake::calls(), (calls_t{"limiter(-0.2,0.2,16000,1,160)", "limiter.set_channels(1)",
                                          "neural(48000,1,480)", "aeq(48000,1,480)", "rnnoise(480,1)", "agc(1,480)",
                                          "deesser(48000,1,480)", "limiter(-0.2,0.2,48000,1,480)",
                                          "limiter.set_channels(1)", "detector(480,1,50,160)"}));
        fake::script().rnnoise_probability = 0.7f;
        std::vector<float> output(160);
        qvx_ts_process_result result{};
        fake::clear_calls();
        processor.process_frame(tone_frame(48000, 0).data(), output.data(), &result);
        EXPECT_EQ(fake::calls(), (calls_t{"rnnoise.process(dry)", "limiter.process", "detector.process(p=0.70)",
                                          "limiter.process"}));
        fake::clear_calls();
    }
    EXPECT_EQ(fake::calls(),
              (calls_t{"~neural", "~limiter", "~aeq", "~rnnoise", "~agc", "~deesser", "~limiter", "~detector"}));
}

TEST_F(StreamChain, ModeChoosesTheCancellerAndFlagsChooseTheEnhancement) {
    const struct {
        int anc_mode;
        int anc_mix;
        bool aeq;
        bool agc;
        calls_t calls;
    } cases[] = {
        {QVX_TS_ANC_MODE_OFF, 100, false, false,
         {"rnnoise.process(dry)", "limiter.process", "detector.process(p=0.70)"}},
        {QVX_TS_ANC_MODE_HIGH, 100, false, false,
         {"neural.process(enabled=1)", "rnnoise.process(no dry)", "limiter.process", "detector.process(p=0.70)"}},
        // With a fully dry mix the network is switched off.
        {QVX_TS_ANC_MODE_HIGH, 0, false, false,
         {"neural.process(enabled=0)", "rnnoise.process(no dry)", "limiter.process", "detector.process(p=0.70)"}},
        {QVX_TS_ANC_MODE_LOW, 50, false, false,
         {"rnnoise.process(dry)", "limiter.process", "detector.process(p=0.70)"}},
        {QVX_TS_ANC_MODE_LOW, 100, true, false,
         {"rnnoise.process(dry)", "aeq.process(p=0.70,pitch=123)", "deesser.process", "limiter.process",
          "detector.process(p=0.70)"}},
        {QVX_TS_ANC_MODE_OFF, 100, false, true,
         {"rnnoise.process(dry)", "agc.process(p=0.70)", "deesser.process", "limiter.process",
          "detector.process(p=0.70)"}},
        {QVX_TS_ANC_MODE_HIGH, 30, true, true,
         {"neural.process(enabled=1)", "rnnoise.process(no dry)", "aeq.process(p=0.70,pitch=123)",
          "agc.process(p=0.70)", "deesser.process", "limiter.process", "detector.process(p=0.70)"}},
    };
    fake::script().rnnoise_probability = 0.7f;
    stream_processor processor(qvx_ts_get_default_config());
    const int neural_built = fake::built("neural");
    for (const auto& c : cases) {
        processor.set_anc_mode(c.anc_mode);
        processor.set_anc_mix(c.anc_mix);
        processor.set_aeq_enabled(c.aeq);
        processor.set_agc_enabled(c.agc);
        EXPECT_EQ(frame_calls(processor, tone_frame(48000, 0)), c.calls)
            << "mode " << c.anc_mode << " mix " << c.anc_mix << " aeq " << c.aeq << " agc " << c.agc;
    }
    EXPECT_EQ(fake::built("neural"), neural_built) << "switching settings builds nothing";
}

TEST_F(StreamChain, SpeechProbabilityReachesTheResult) {
    for (float p : {0.0f, 0.3f, 0.5f, 0.95f}) {
        fake::script().rnnoise_probability = p;
        stream_processor processor(qvx_ts_get_default_config());
        qvx_ts_process_result result{-1.0f, p < 0.5f};
        run(processor, tone_frame(48000, 0), &result);
        EXPECT_EQ(result.vad_probability, p);
        EXPECT_EQ(result.speech_active, p >= 0.5f);
    }
}

// The mix gain m = (anc_mix/100)^0.602 with the wet frame silenced: the output is (1 - m) * dry.
TEST_F(StreamChain, MixGainFollowsThePowerLaw) {
    const struct {
        int anc_mix;
        double m;
    } cases[] = {{0, 0.0}, {10, 0.2500345}, {25, 0.4340701}, {50, 0.6588400}, {75, 0.8409824}, {100, 1.0}};
    fake::script().neural_gain = 0.0f;
    fake::script().record_calls = false;
    for (const auto& c : cases) {
        qvx_ts_config config = qvx_ts_get_default_config();
        config.anc_mix = c.anc_mix;
        stream_processor processor(config);
        const std::vector<float> ones(480, 1.0f);
        const std::vector<float> out = run(processor, ones);
        EXPECT_NEAR(1.0 - out[0], c.m, 2e-7) << "anc_mix " << c.anc_mix;
        for (float x : out) EXPECT_EQ(x, out[0]);
    }
}

// work = m * wet + (1 - m) * dry, each gain rounded to float once, in every mode. The fakes make
// wet = 0.5 x (HIGH) or -x (LOW) and dry = x, except that LOW's dry is the previous frame's input,
// lined up with the suppressor's one-frame delay.
TEST_F(StreamChain, WetDryMixByMode) {
    fake::script().record_calls = false;
    for (int mode : {QVX_TS_ANC_MODE_OFF, QVX_TS_ANC_MODE_HIGH, QVX_TS_ANC_MODE_LOW}) {
        for (int mix : {0, 10, 50, 75, 100}) {
            qvx_ts_config config = qvx_ts_get_default_config();
            config.anc_mode = mode;
            config.anc_mix = mix;
            stream_processor processor(config);
            const float m = static_cast<float>(std::pow(static_cast<double>(static_cast<float>(mix) / 100.0f), 0.602));
            const float g = static_cast<float>(1.0 - static_cast<double>(m));
            std::vector<float> previous(480, 0.0f);
            for (int frame = 0; frame < 3; ++frame) {
                const std::vector<float> x = tone_frame(48000, frame, 1000.0f, 0.5f);
                const std::vector<float> out = run(processor, x);
                for (int i = 0; i < 480; ++i) {
                    float wet = x[i];
                    float dry = x[i];
                    if (mode == QVX_TS_ANC_MODE_HIGH) wet = x[i] * 0.5f;
                    if (mode == QVX_TS_ANC_MODE_LOW) {
                        wet = -x[i];
                        dry = previous[i];
                    }
                    const float expected = wet * m + dry * g;
                    ASSERT_EQ(out[i], expected) << "mode " << mode << " mix " << mix << " frame " << frame << " i " << i;
                }
                previous = x;
            }
        }
    }
}

// Switching to LOW lines the dry frame up from the first LOW frame on, whatever ran before.
TEST_F(StreamChain, SwitchToLowUsesThePreviousFrameAsDry) {
    fake::script().record_calls = false;
    for (int before : {QVX_TS_ANC_MODE_OFF, QVX_TS_ANC_MODE_HIGH}) {
        qvx_ts_config config = qvx_ts_get_default_config();
        config.anc_mode = before;
        config.anc_mix = 0;  // the output is the dry frame alone
        stream_processor processor(config);
        const std::vector<float> first = tone_frame(48000, 0, 700.0f);
        const std::vector<float> second = tone_frame(48000, 1, 700.0f);
        run(processor, first);
        processor.set_anc_mode(QVX_TS_ANC_MODE_LOW);
        EXPECT_EQ(run(processor, second), first) << "from mode " << before;
    }
}

// A run-time change of the detector's settings reaches the detector on the processing thread, at the
// start of the next frame, once.
TEST_F(StreamChain, DetectorSettingsReachTheDetectorOnTheNextFrame) {
    stream_processor processor(qvx_ts_get_default_config());
    fake::clear_calls();
    const std::vector<float> x = tone_frame(48000, 0);
    EXPECT_EQ(processor.set_vad_mode(3), QVX_ERROR_NONE);
    EXPECT_EQ(processor.set_bsd_low_vad_threshold(30), QVX_ERROR_NONE);
    EXPECT_EQ(processor.set_bsd_inactive_speech_cooldown(500), QVX_ERROR_NONE);
    EXPECT_EQ(processor.set_vad_mode(9), QVX_ERROR_INVALID_VALUE);
    EXPECT_TRUE(fake::calls().empty()) << "the setters do not touch the detector";
    calls_t calls = frame_calls(processor, x);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls_t(calls.begin(), calls.begin() + 3),
              (calls_t{"detector.set_vad_mode(3)", "detector.set_low_vad_threshold(30)",
                       "detector.set_inactive_speech_cooldown(500)"}));
    // Nothing changed since: no further calls; the same value again is no change either.
    processor.set_bsd_low_vad_threshold(30);
    calls = frame_calls(processor, x);
    EXPECT_EQ(calls.front(), "neural.process(enabled=1)");
    processor.set_vad_mode(1);
    calls = frame_calls(processor, x);
    EXPECT_EQ(calls.front(), "detector.set_vad_mode(1)");
}

// A NaN or infinite input sample is read as 0, at 48 kHz and ahead of the input resampler.
TEST_F(StreamChain, NonFiniteInputIsReadAsSilence) {
    fake::script().record_calls = false;
    qvx_ts_config config = qvx_ts_get_default_config();
    config.anc_mode = QVX_TS_ANC_MODE_OFF;
    stream_processor processor(config);
    std::vector<float> x = tone_frame(48000, 0);
    const std::vector<float> clean = x;
    x[3] = NAN;
    x[100] = INFINITY;
    x[200] = -INFINITY;
    const std::vector<float> out = run(processor, x);
    for (int i = 0; i < 480; ++i) {
        const float expected = (i == 3 || i == 100 || i == 200) ? 0.0f : clean[i];
        EXPECT_EQ(out[i], expected) << i;
    }

    qvx_ts_config resampled = config;
    resampled.input_sample_rate = 16000;
    resampled.output_sample_rate = 16000;
    stream_processor converter(resampled);
    std::vector<float> y(160), output(160);
    qvx_ts_process_result result{};
    for (int frame = 0; frame < 10; ++frame) {
        y = tone_frame(16000, frame);
        if (frame == 2) y.assign(160, NAN);
        ASSERT_EQ(converter.process_frame(y.data(), output.data(), &result), QVX_ERROR_NONE);
        ASSERT_TRUE(all_finite(output)) << "frame " << frame;
    }
    EXPECT_GT(rms(output), 0.05);
}

}  // namespace
