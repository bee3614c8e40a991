#include "core/dsp_fft.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace dsp::fft {

namespace {

constexpr double PI = 3.14159265358979323846;
// Chirp-z needs its kernel and each caller's scratch, 16 bytes a value each;
// beyond this FFTW's own (slower, leaner) algorithms are used.
constexpr double CHIRP_Z_MAX_BYTES = 2.0 * 1024 * 1024 * 1024;
constexpr int64_t CHIRP_Z_MIN = 64;  // shorter ones cost nothing either way
constexpr int64_t CACHE_MIN = 1 << 20;

// FFTW's planner is not thread-safe; its execute functions are.
std::mutex& planner_mu() {
    static std::mutex mu;
    return mu;
}

fftw_plan checked(fftw_plan p) {
    if (!p) throw std::runtime_error("no se pudo preparar la FFT");
    return p;
}

// Calls f(k, c) with c = exp(-i·pi·k²/n) for k = 0 .. n-1. Each run of 64
// starts from an exact value and steps by ratios that step themselves, so the
// table is never stored and the error stays within a few units of rounding.
template <class F>
void for_chirp(int64_t n, F&& f) {
    const int64_t two_n = 2 * n;
    const double step = -PI / double(n);
    const double dr = std::cos(2 * step), di = std::sin(2 * step);  // exp(-2πi/n)
    for (int64_t k0 = 0; k0 < n; k0 += 64) {
        const int64_t q = int64_t((__int128(k0) * k0) % two_n);
        const int64_t s = (2 * k0 + 1) % two_n;
        double cr = std::cos(step * double(q)), ci = std::sin(step * double(q));
        double rr = std::cos(step * double(s)), ri = std::sin(step * double(s));
        for (int64_t k = k0, end = std::min(n, k0 + 64); k < end; ++k) {
            f(k, cr, ci);
            const double nr = cr * rr - ci * ri, ni = cr * ri + ci * rr;
            cr = nr;
            ci = ni;
            const double tr = rr * dr - ri * di, ti = rr * di + ri * dr;
            rr = tr;
            ri = ti;
        }
    }
}

int64_t chirp_z_length(int64_t n) {
    if (n < CHIRP_Z_MIN || is_round(n)) return 0;
    const int64_t L = next_round(2 * n - 1);
    return 32.0 * double(L) <= CHIRP_Z_MAX_BYTES ? L : 0;
}

fftw_iodim64 dim(int64_t n) { return fftw_iodim64{n, 1, 1}; }

}  // namespace

void large_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr size_t HUGE = size_t(2) << 20;
    if (bytes < 2 * HUGE) return;
    const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE - 1);
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

bool is_round(int64_t n) {
    if (n < 1) return false;
    for (int64_t p : {2, 3, 5, 7, 11, 13})
        while (n % p == 0) n /= p;
    return n == 1;
}

int64_t next_round(int64_t n) {
    int64_t best = INT64_MAX;
    for (int64_t a = 1; a < 2 * n && a > 0; a *= 2)
        for (int64_t b = a; b < 2 * n; b *= 3)
            for (int64_t c = b; c < 2 * n; c *= 5)
                for (int64_t d = c; d < 2 * n; d *= 7)
                    if (d >= n && d < best) best = d;
    return best;
}

RealDft::RealDft(int64_t n) : n_(n), L_(chirp_z_length(n)) {
    if (n < 1) throw std::invalid_argument("longitud de FFT no válida");
    if (L_) {
        // Kernel: the DFT of the conjugate chirp wrapped around index 0, over L.
        kernel_ = Spectrum(size_t(L_));
        {
            std::lock_guard<std::mutex> lk(planner_mu());
            fftw_iodim64 d = dim(L_);
            fwd_ = checked(fftw_plan_guru64_dft(1, &d, 0, nullptr, kernel_.p, kernel_.p, FFTW_FORWARD, FFTW_ESTIMATE));
            bwd_ = checked(fftw_plan_guru64_dft(1, &d, 0, nullptr, kernel_.p, kernel_.p, FFTW_BACKWARD, FFTW_ESTIMATE));
        }
        fftw_complex* b = kernel_.p;
        for (int64_t k = 0; k < L_; ++k) b[k][0] = b[k][1] = 0.0;
        const double scale = 1.0 / double(L_);
        for_chirp(n_, [&](int64_t k, double cr, double ci) {
            b[k][0] = cr * scale;
            b[k][1] = -ci * scale;
            if (k) {
                b[L_ - k][0] = cr * scale;
                b[L_ - k][1] = -ci * scale;
            }
        });
        fftw_execute_dft(fwd_, b, b);
        return;
    }
    // Planning arrays are never touched (FFTW_ESTIMATE), so they cost no memory.
    Reals r(static_cast<size_t>(n));
    Spectrum c(static_cast<size_t>(n / 2 + 1));
    std::lock_guard<std::mutex> lk(planner_mu());
    fftw_iodim64 d = dim(n);
    r2c_ = checked(fftw_plan_guru64_dft_r2c(1, &d, 0, nullptr, r.p, c.p, FFTW_ESTIMATE));
    c2r_ = checked(fftw_plan_guru64_dft_c2r(1, &d, 0, nullptr, c.p, r.p, FFTW_ESTIMATE));
}

RealDft::~RealDft() {
    std::lock_guard<std::mutex> lk(planner_mu());
    for (fftw_plan p : {r2c_, c2r_, fwd_, bwd_})
        if (p) fftw_destroy_plan(p);
}

size_t RealDft::held_bytes(int64_t n) {
    int64_t L = chirp_z_length(n);
    return L ? size_t(L) * sizeof(fftw_complex) : size_t(n) * sizeof(double);  // kernel, or FFTW's twiddles
}

size_t RealDft::scratch_bytes(int64_t n) { return size_t(chirp_z_length(n)) * sizeof(fftw_complex); }

void RealDft::chirp_dft(fftw_complex* w) const {
    // DFT_k = c_k · Σ_j (z_j c_j) · conj(c_(k-j)), with c_k = exp(-iπk²/n):
    // the sum is a circular convolution of length L.
    for_chirp(n_, [&](int64_t k, double cr, double ci) {
        const double a = w[k][0], b = w[k][1];
        w[k][0] = a * cr - b * ci;
        w[k][1] = a * ci + b * cr;
    });
    for (int64_t k = n_; k < L_; ++k) w[k][0] = w[k][1] = 0.0;
    fftw_execute_dft(fwd_, w, w);
    const fftw_complex* K = kernel_.p;
    for (int64_t k = 0; k < L_; ++k) {
        const double a = w[k][0], b = w[k][1];
        w[k][0] = a * K[k][0] - b * K[k][1];
        w[k][1] = a * K[k][1] + b * K[k][0];
    }
    fftw_execute_dft(bwd_, w, w);
    for_chirp(n_, [&](int64_t k, double cr, double ci) {
        const double a = w[k][0], b = w[k][1];
        w[k][0] = a * cr - b * ci;
        w[k][1] = a * ci + b * cr;
    });
}

void RealDft::forward(const double* x, fftw_complex* X, fftw_complex* w) const {
    if (!L_) {
        fftw_execute_dft_r2c(r2c_, const_cast<double*>(x), X);  // out of place: x is kept
        return;
    }
    for (int64_t k = 0; k < n_; ++k) {
        w[k][0] = x[k];
        w[k][1] = 0.0;
    }
    chirp_dft(w);
    for (int64_t k = 0; k <= n_ / 2; ++k) {
        X[k][0] = w[k][0];
        X[k][1] = w[k][1];
    }
}

void RealDft::inverse(fftw_complex* H, double* y, fftw_complex* w) const {
    if (!L_) {
        fftw_execute_dft_c2r(c2r_, H, y);
        return;
    }
    // The real result is the real part of the forward DFT of the conjugated
    // Hermitian spectrum.
    w[0][0] = H[0][0];
    w[0][1] = 0.0;
    for (int64_t k = 1; k <= (n_ - 1) / 2; ++k) {
        w[k][0] = H[k][0];
        w[k][1] = -H[k][1];
        w[n_ - k][0] = H[k][0];
        w[n_ - k][1] = H[k][1];
    }
    if (n_ % 2 == 0) {
        w[n_ / 2][0] = H[n_ / 2][0];
        w[n_ / 2][1] = 0.0;
    }
    chirp_dft(w);
    for (int64_t j = 0; j < n_; ++j) y[j] = w[j][0];
}

const fftw_complex* RealDft::inverse_pair(const fftw_complex* Ha, const fftw_complex* Hb, fftw_complex* w) const {
    // V = Ha~ + i·Hb~ over the Hermitian extensions; the forward DFT of conj(V)
    // is conj(y_a + i·y_b).
    auto put = [&](int64_t k, double ar, double ai, double br, double bi) {
        w[k][0] = ar - bi;
        w[k][1] = -(ai + br);
    };
    put(0, Ha[0][0], 0.0, Hb[0][0], 0.0);
    for (int64_t k = 1; k <= (n_ - 1) / 2; ++k) {
        put(k, Ha[k][0], Ha[k][1], Hb[k][0], Hb[k][1]);
        put(n_ - k, Ha[k][0], -Ha[k][1], Hb[k][0], -Hb[k][1]);
    }
    if (n_ % 2 == 0) put(n_ / 2, Ha[n_ / 2][0], 0.0, Hb[n_ / 2][0], 0.0);
    chirp_dft(w);
    return w;
}

std::shared_ptr<const RealDft> real_dft(int64_t n) {
    if (n < CACHE_MIN || !is_round(n)) return std::make_shared<const RealDft>(n);
    static std::mutex mu;
    static std::shared_ptr<const RealDft> kept[2];
    {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& k : kept)
            if (k && k->size() == n) return k;
    }
    auto made = std::make_shared<const RealDft>(n);
    std::lock_guard<std::mutex> lk(mu);
    kept[1] = kept[0];
    kept[0] = made;
    return made;
}

}  // namespace dsp::fft
