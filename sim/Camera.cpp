/*
 * Builds one marker frame from the plant's state: the marker's camera position in mm from the
 * angles φ and ψ, plus optional Gaussian noise.
 */
#include "sim/Camera.h"

#include <cmath>

namespace sim {

CameraFrame Camera::Capture(const PlantState& state, int marker) {
    if (state.fallen) return {kNoMarker, 0.0, 0.0};
    const double R = plant_.Params().CentreDistance();
    const double side = marker == 0 ? 1.0 : -1.0;
    const double psi = plant_.PsiOf(state);
    CameraFrame frame;
    frame.id = marker;
    // With φ = 0 and ψ = 0, marker 0 sits at x = 1000·(0.08009 + 0.05) = 130.09 mm, y = 1000·R.
    frame.xMm = 1000.0 * (kHandCentreX - R * std::sin(state.phi) + side * kMarkerRadius * std::cos(psi));
    frame.yMm = 1000.0 * (R * std::cos(state.phi) + side * kMarkerRadius * std::sin(psi));
    if (noiseMm_ > 0.0) {
        frame.xMm += noiseMm_ * gauss_(rng_);
        frame.yMm += noiseMm_ * gauss_(rng_);
    }
    return frame;
}

}  // namespace sim
