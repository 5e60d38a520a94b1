// A speech-like test signal: voiced syllables from a harmonic source with gliding pitch and vibrato,
// shaped by the three formants of a vowel that changes from syllable to syllable; 0.25 s voiced,
// 0.12 s pause, peak amplitude about 0.05 * `scale`.
#pragma once

#include <cmath>
#include <vector>

inline std::vector<float> voiced_syllables(int samples, int rate, double scale = 1.0) {
    struct vowel {
        double f1, f2, f3;
    };
    const vowel vowels[] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410}, {300, 870, 2240}};
    std::vector<float> x(static_cast<size_t>(samples), 0.0f);
    double phase = 0.0;
    for (int n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / rate;
        const int syllable = static_cast<int>(t / 0.37);
        const double in_syllable = t - 0.37 * syllable;
        const double f0 = (syllable % 2 ? 190.0 : 125.0) * (1.0 - 0.4 * in_syllable) + 3.0 * std::sin(2.0 * M_PI * 5.5 * t);
        phase += 2.0 * M_PI * f0 / rate;
        if (in_syllable > 0.25) continue;
        const vowel& v = vowels[syllable % 5];
        double sum = 0.0;
        for (int k = 1; k * f0 < 8000.0; ++k) {
            const double f = k * f0;
            double envelope = 0.0;
            for (double formant : {v.f1, v.f2, v.f3}) envelope += 1.0 / (1.0 + std::pow((f - formant) / 90.0, 2.0));
            sum += (0.05 + envelope) * std::sin(k * phase) / std::sqrt(static_cast<double>(k));
        }
        x[static_cast<size_t>(n)] = static_cast<float>(scale * 0.05 * std::sin(M_PI * in_syllable / 0.25) * sum);
    }
    return x;
}
