#pragma once
// Real DFTs of any length for the resampler and the true peak (internal to dsp).
//
// FFTW plans its own algorithms well when a length factors into small primes;
// a length with a large prime factor (a take of 480013 samples, say) can run
// 30 times slower than a round one. Such lengths go through Bluestein's chirp-z
// transform instead: a convolution computed with FFTW at a round length.
#include <fftw3.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace dsp::fft {

// Asks for transparent huge pages over a large buffer where the system has
// them: first touching hundreds of megabytes page by page costs more than the
// transforms themselves.
void large_pages(void* p, size_t bytes);

// A double array from fftw_malloc: every buffer then has the alignment the
// plans were made for, as the new-array execute functions require.
template <class T>
struct Buf {
    T* p = nullptr;
    size_t n = 0;
    Buf() = default;
    explicit Buf(size_t count) : p(static_cast<T*>(fftw_malloc(sizeof(T) * (count ? count : 1)))), n(count) {
        if (!p) throw std::bad_alloc();
        large_pages(p, sizeof(T) * count);
    }
    ~Buf() { fftw_free(p); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    Buf(Buf&& o) noexcept : p(o.p), n(o.n) { o.p = nullptr; }
    Buf& operator=(Buf&& o) noexcept {
        std::swap(p, o.p);
        std::swap(n, o.n);
        return *this;
    }
    T& operator[](size_t i) const { return p[i]; }
};
using Reals = Buf<double>;
using Spectrum = Buf<fftw_complex>;

// Largest prime factor at most 13: FFTW has straight-line code for these.
bool is_round(int64_t n);
// The smallest 2^a 3^b 5^c 7^d not below n.
int64_t next_round(int64_t n);

class RealDft {
public:
    // Plans (under the process-wide planner lock) for length n >= 1.
    explicit RealDft(int64_t n);
    ~RealDft();
    RealDft(const RealDft&) = delete;
    RealDft& operator=(const RealDft&) = delete;

    int64_t size() const { return n_; }
    bool chirp_z() const { return L_ != 0; }
    // Complex scratch values each concurrent caller must bring (0 for FFTW's own).
    size_t scratch() const { return size_t(L_); }
    // Bytes the transform itself holds, and what each caller's scratch costs.
    static size_t held_bytes(int64_t n);
    static size_t scratch_bytes(int64_t n);

    // X[0 .. n/2] = the unnormalised forward DFT of the n reals x (kept).
    void forward(const double* x, fftw_complex* X, fftw_complex* scratch) const;
    // y[0 .. n) = the unnormalised inverse of the half spectrum H[0 .. n/2]
    // (imaginary parts of the DC and Nyquist bins ignored); H is overwritten.
    void inverse(fftw_complex* H, double* y, fftw_complex* scratch) const;

    // Chirp-z only: two inverses for the price of one, packed as y_a + i·y_b.
    // Gives scratch, holding (y_a[j], -y_b[j]) at j = 0 .. n-1; Ha, Hb are kept.
    const fftw_complex* inverse_pair(const fftw_complex* Ha, const fftw_complex* Hb, fftw_complex* scratch) const;

private:
    void chirp_dft(fftw_complex* w) const;  // in place on scratch[0 .. n)
    int64_t n_ = 0;
    int64_t L_ = 0;  // chirp-z convolution length, 0 for FFTW's own
    fftw_plan r2c_ = nullptr, c2r_ = nullptr, fwd_ = nullptr, bwd_ = nullptr;
    Spectrum kernel_;  // chirp-z: DFT of the conjugate chirp, scaled by 1/L
};

// The transform for length n: the last two round ones of a million samples or
// more are kept, since planning those takes longer than running them.
std::shared_ptr<const RealDft> real_dft(int64_t n);

}  // namespace dsp::fft
