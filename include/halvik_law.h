/* An experimenter's balance law for Halvik, as a shared library.
 *
 * The controller (HALVIK_LAW) and halvik-sim (--law) load the library once at
 * start-up, check it and its parameters, and from then on call
 * halvik_law_command in every camera cycle of the 800 Hz loop, on the loop's
 * real-time thread. That call must return within a few microseconds and must
 * not allocate, lock, print, sleep or make any system call: the loop has 1.25
 * ms for everything. It returns the hand's acceleration command aCmd, rad/s^2.
 * A value that is not a finite number stops the motor and ends the run; so do
 * the speed and current cut-outs, which stay outside the law.
 *
 * Build (from the repository's top):
 *   cc -O2 -shared -fPIC -Iinclude examples/law_schedule.c -o law_schedule.so
 * Run:
 *   HALVIK_LAW=lib=./law_schedule.so,poles=5 build/halvik
 *   build/tools/halvik-sim --law lib=./law_schedule.so,poles=5
 */
#ifndef HALVIK_LAW_H
#define HALVIK_LAW_H

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface; halvik_law_abi must return it. */
#define HALVIK_LAW_ABI 1

/* The rig's figures a law of the standard form needs: the hand's target
 * angle, rad; the sigma dynamics' coefficients (sigma = phi - SIG3 *
 * (hand_angle - TARGET), its second rate SIG1 * SIG2 * sin(phi)). SIG1 is
 * 9.8 sin(1.36702752) * 0.142 * (0.15 + 0.081) / 0.15, computed. */
#define HALVIK_TARGET_HAND_ANGLE (-1.571296)
#define HALVIK_COEFF_SIG2 13.197379211646634
#define HALVIK_COEFF_SIG3 0.21645021645021667

/* What a law reads of the operator's values (the console's g and f); the
 * others reach it as well, but the controller tells the operator that only
 * these change the run. */
#define HALVIK_LAW_READS_KP 1u
#define HALVIK_LAW_READS_KD 2u
#define HALVIK_LAW_READS_KI 4u
#define HALVIK_LAW_READS_ICMD_INPUT 8u

/* Everything a law is given in one camera cycle. */
struct halvik_law_input {
    double phi;          /* the object's angle on the hand, rad */
    double phi_dot;      /* its filtered rate, rad/s */
    double hand_angle;   /* rad; the target is -1.571296 */
    double hand_vel;     /* filtered hand rate, rad/s */
    double period;       /* s between this cycle's start and the last one's */
    double kp, kd, ki;   /* the operator's gains (g) */
    double i_cmd_input;  /* the operator's current value (f), A */
};

/* One parameter as the operator wrote it, name=value; the value is a finite
 * number, already checked. */
struct halvik_law_param {
    const char *name;
    double value;
};

/* The symbols the library exports. */

/* Returns HALVIK_LAW_ABI as the library was built. */
unsigned halvik_law_abi(void);

/* Checks the parameters and makes the law. Returns the law's state (any
 * non-null pointer), and in *reads the HALVIK_LAW_READS_ bits of what it
 * reads; or NULL, with one line in why (at most why_size bytes, NUL included)
 * saying which parameter is wrong and what it expects. */
void *halvik_law_open(const struct halvik_law_param *params, unsigned count, unsigned *reads, char *why,
                      unsigned why_size);

/* aCmd for one cycle: real-time, see above. */
double halvik_law_command(void *law, const struct halvik_law_input *in);

/* Ends the law made by halvik_law_open. */
void halvik_law_close(void *law);

#ifdef __cplusplus
}
#endif

#endif
