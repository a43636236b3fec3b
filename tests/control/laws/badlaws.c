/* Libraries that break the law's interface one way each, chosen by BAD_KIND
 * at build time: 1 another interface version, 2 a law that refuses every
 * parameter set, 3 a law with no finite command at rest, 4 a law that
 * declares reads of values that do not exist, 5 a law that reads Kp and
 * returns it as its command, 6 a law whose refusal fills its whole buffer
 * without an end. */
#include <math.h>
#include <string.h>

#include "halvik_law.h"

static int state;

unsigned halvik_law_abi(void) { return BAD_KIND == 1 ? HALVIK_LAW_ABI + 1 : HALVIK_LAW_ABI; }

void *halvik_law_open(const struct halvik_law_param *params, unsigned count, unsigned *reads, char *why,
                      unsigned why_size) {
    (void)params;
    (void)count;
    if (BAD_KIND == 2) {
        strncpy(why, "no parameters suit this law", why_size);
        return 0;
    }
    if (BAD_KIND == 6) {
        memset(why, 'x', why_size);
        return 0;
    }
    *reads = BAD_KIND == 4 ? 0x30u : BAD_KIND == 5 ? HALVIK_LAW_READS_KP : 0u;
    return &state;
}

double halvik_law_command(void *law, const struct halvik_law_input *in) {
    (void)law;
    if (BAD_KIND == 3) return NAN;
    return BAD_KIND == 5 ? in->kp : 0.0;
}

void halvik_law_close(void *law) { (void)law; }
