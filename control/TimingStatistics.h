// The running statistics of the timing test: one place for the arithmetic,
// so that the loop's report on the console and the loop-timing benchmark's
// figures come from the same code.
//
// The nominal period p counts as sample 0: after k samples the mean and the
// (n - 1) variance are those of the k + 1 values p, sample 1, ..., sample k.
// The extremes start at p and move only on a strictly larger or smaller
// sample, so that each keeps the number of the first sample that reached it.
#pragma once

// Adds sample k (k >= 1, in us): `mean` and `var` hold the statistics of p and
// samples 1 to k - 1 and become those of p and samples 1 to k; `max`, `min`
// and their sample numbers follow the sample. Real-time path: arithmetic only.
inline void AddTimingSample(int k, double sample, double& mean, double& var, double& max, int& maxAt, double& min,
                            int& minAt) {
    if (sample > max) {
        max = sample;
        maxAt = k;
    }
    if (sample < min) {
        min = sample;
        minAt = k;
    }
    const double previous = mean;
    mean = previous + (sample - previous) / (k + 1);
    const double change = mean - previous;
    var = (1.0 - 1.0 / k) * var + (k + 1) * change * change;
}
