/* Reference for bench/run-audio: libebur128's integrated loudness, loudness
 * range and true peak of interleaved float32 samples. Built by the runner with
 * the system's C compiler; never part of the product.
 *
 *   ebur128_ref RAW CHANNELS RATE   ->  {"read_s":..,"measure_s":..,"lufs":..,"lra":..,"true_peak":..}
 */
#include <ebur128.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "uso: ebur128_ref RAW CANALES FRECUENCIA\n");
        return 2;
    }
    unsigned channels = (unsigned)atoi(argv[2]);
    unsigned long rate = strtoul(argv[3], NULL, 10);
    double t0 = now();
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 1;
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    float* x = malloc((size_t)bytes);
    if (!x || fread(x, 1, (size_t)bytes, f) != (size_t)bytes) return 1;
    fclose(f);
    size_t frames = (size_t)bytes / sizeof(float) / channels;
    double t1 = now();
    ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    static const int map[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (unsigned c = 0; c < channels; ++c) ebur128_set_channel(st, c, c < 5 ? map[c] : EBUR128_LEFT);
    /* One second at a time, as a player or a file reader feeds it. */
    for (size_t i = 0; i < frames; i += rate) {
        size_t n = frames - i < rate ? frames - i : rate;
        ebur128_add_frames_float(st, x + i * channels, n);
    }
    double lufs, lra, peak = 0, p;
    ebur128_loudness_global(st, &lufs);
    ebur128_loudness_range(st, &lra);
    for (unsigned c = 0; c < channels; ++c) {
        ebur128_true_peak(st, c, &p);
        if (p > peak) peak = p;
    }
    double t2 = now();
    printf("{\"read_s\":%.4f,\"measure_s\":%.4f,\"lufs\":%.4f,\"lra\":%.4f,\"true_peak\":%.4f}\n", t1 - t0, t2 - t1,
           lufs, lra, 20 * log10(peak));
    ebur128_destroy(&st);
    free(x);
    return 0;
}
