// The camera over the rig and the vision computer's marker finder, as one
// sensor: it reports one of the object's two markers per frame, in mm, x to the
// right and y up, with the hand's centre at x = 80.09 mm, y = 0.
//
//   x = 1000·(0.08009 − R·sin φ ± r·cos ψ),  y = 1000·(R·cos φ ± r·sin ψ)
//
// with + for marker 0 and − for marker 1, the markers r = 50 mm from the
// object's centre, and optional Gaussian noise on x and y. Once the object has
// fallen no marker is in view: the identifier is −1.0.
#pragma once

#include <cstdint>

#include "sim/Gauss.h"
#include "sim/Plant.h"

namespace sim {

struct CameraFrame {
    double id = 0.0;  // 0.0, 1.0, or −1.0 for no marker found
    double xMm = 0.0;
    double yMm = 0.0;
};

class Camera {
public:
    static constexpr double kHandCentreX = 0.08009;  // m, camera x of the hand's centre
    static constexpr double kMarkerRadius = 0.05;    // m, markers from the object's centre
    static constexpr double kNoMarker = -1.0;

    Camera(const Plant& plant, double noiseMm, std::uint32_t seed)
        : plant_(plant), noiseMm_(noiseMm), rng_(seed) {}

    // The frame for `marker` (0 or 1) with the object in `state`. Allocates
    // nothing; called inside the bus write that raises the sync line.
    CameraFrame Capture(const PlantState& state, int marker);

    void SetNoise(double noiseMm) { noiseMm_ = noiseMm; }

private:
    const Plant& plant_;
    double noiseMm_;
    Twister rng_;
    Gauss gauss_;
};

}  // namespace sim
