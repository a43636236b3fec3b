/* A balance law of the standard form whose closed-loop poles move with the
 * object's angle: (s + p)^4 with p = poles + schedule * |phi|. Far from
 * upright the loop answers faster; near it, as gently as `poles` says.
 *
 * Parameters: poles (1/s, default 6, above 0 and at most 50) and schedule
 * (1/s per rad, default 0, 0 to 200). It reads none of the operator's values.
 *
 * Build from the repository's top:
 *   cc -O2 -shared -fPIC -Iinclude examples/law_schedule.c -o law_schedule.so -lm
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "halvik_law.h"

struct schedule_law {
    double poles;
    double schedule;
    double k_sig; /* SIG1 * SIG2 */
};

unsigned halvik_law_abi(void) { return HALVIK_LAW_ABI; }

void *halvik_law_open(const struct halvik_law_param *params, unsigned count, unsigned *reads, char *why,
                      unsigned why_size) {
    struct schedule_law law = {6.0, 0.0, 0.0};
    for (unsigned i = 0; i < count; ++i) {
        if (strcmp(params[i].name, "poles") == 0) {
            law.poles = params[i].value;
            if (!(law.poles > 0.0 && law.poles <= 50.0)) {
                snprintf(why, why_size, "poles: expected 1/s above 0, at most 50");
                return NULL;
            }
        } else if (strcmp(params[i].name, "schedule") == 0) {
            law.schedule = params[i].value;
            if (!(law.schedule >= 0.0 && law.schedule <= 200.0)) {
                snprintf(why, why_size, "schedule: expected 1/s per rad from 0 to 200");
                return NULL;
            }
        } else {
            snprintf(why, why_size, "no parameter %s: this law takes poles and schedule", params[i].name);
            return NULL;
        }
    }
    const double grav = sin(1.36702752) * 9.8;
    law.k_sig = ((grav * 0.142) * (0.15 + 0.081)) / 0.15 * HALVIK_COEFF_SIG2;
    /* Allocated here, at start-up: the cycle allocates nothing. */
    struct schedule_law *made = malloc(sizeof *made);
    if (made == NULL) {
        snprintf(why, why_size, "no memory for the law");
        return NULL;
    }
    *made = law;
    *reads = 0;
    return made;
}

double halvik_law_command(void *state, const struct halvik_law_input *in) {
    const struct schedule_law *law = state;
    const double p = law->poles + law->schedule * fabs(in->phi);
    const double k3 = 4.0 * p, k2 = 6.0 * p * p, k1 = 4.0 * p * p * p, k0 = p * p * p * p;
    const double k_sig = law->k_sig;
    const double sin_phi = sin(in->phi), cos_phi = cos(in->phi);
    const double sigma = in->phi - HALVIK_COEFF_SIG3 * (in->hand_angle - HALVIK_TARGET_HAND_ANGLE);
    const double sigma_dot = in->phi_dot - HALVIK_COEFF_SIG3 * in->hand_vel;
    const double sigma_ddot = k_sig * sin_phi;
    const double sigma_dddot = k_sig * cos_phi * in->phi_dot;
    const double v = sigma_dddot * (-k3) + sigma_ddot * (-k2) + sigma_dot * (-k1) + sigma * (-k0);
    return ((k_sig * cos_phi - in->phi_dot) * (-k_sig * sin_phi) + v) / (k_sig * HALVIK_COEFF_SIG3 * cos_phi);
}

void halvik_law_close(void *state) { free(state); }
