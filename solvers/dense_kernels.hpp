#pragma once
// Dense kernels of the linearly implicit integrator: row-major arrays owned by
// the caller, element (i, j) at i * ld + j.
//
// Everything heavy funnels into one register-tiled product (detail::gemm) or,
// for matrices up to a hundred-odd rows, into one fused reflection sweep,
// written as plain loops over small fixed tiles so that the compiler keeps
// the accumulators in vector registers on any target.
//
// On x86-64 the baseline instruction set has 128-bit vectors only. The
// factorization and the product are therefore compiled twice from the same
// source, once more for AVX2 with FMA, and the variant is picked at run time:
// the kernel bodies are forced inline into two entry points that differ only
// in their target attribute. Elsewhere the plain code is used as it is.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVANE_KERNEL_DISPATCH 1
#define MORVANE_KERNEL_BODY inline __attribute__((always_inline))
#else
#define MORVANE_KERNEL_BODY inline
#endif
// Lets the compiler vectorize loops over rows that it cannot prove distinct.
#if defined(__GNUC__) || defined(__clang__)
#define MORVANE_RESTRICT __restrict__
#else
#define MORVANE_RESTRICT
#endif
// Asks for the cache line at p ahead of its use (a hint only).
#if defined(__GNUC__) || defined(__clang__)
#define MORVANE_PREFETCH(p) __builtin_prefetch(p, 1)
#else
#define MORVANE_PREFETCH(p) ((void)0)
#endif
// Unrolls the loop that follows completely (small constant trip counts).
#if defined(__GNUC__) && !defined(__clang__)
#define MORVANE_UNROLL _Pragma("GCC unroll 16")
#elif defined(__clang__)
#define MORVANE_UNROLL _Pragma("unroll")
#else
#define MORVANE_UNROLL
#endif

namespace meshwork::epi {

// The entry points. Their bodies below are compiled once, into the core
// library (solvers/dense_kernels.cpp); every other unit sees only these
// declarations, so an edit elsewhere does not recompile the kernels.
void mat_vec(std::uint64_t m, std::uint64_t n, const double* A, std::uint64_t lda, const double* x, double* y,
             double alpha, double beta);
void mat_mul(std::uint64_t M, std::uint64_t N, std::uint64_t K, const double* A, std::uint64_t lda, const double* B,
             std::uint64_t ldb, double* P, std::uint64_t ldp);
// C (M x N, row-major, stride ldc) += A * B, or -= with subtract; A(r, k) at
// A[r * ars + k * acs], B row-major (stride ldb). On the widest tiles the
// machine runs (the column-major products of the sparse LU come here).
void mat_mul_add(std::uint64_t M, std::uint64_t N, std::uint64_t K, const double* A, std::uint64_t ars,
                 std::uint64_t acs, const double* B, std::uint64_t ldb, double* C, std::uint64_t ldc, bool subtract);
void householder_qr(const double* A, int rows, int cols, double* Qt, double* R);
void back_substitute(const double* R, double* x, const double* b, int n);
void qr_solve(const double* Qt, const double* R, const double* r, double* y, double* x, int n);

// Working memory of lu_factor, in doubles, whatever the size of the matrix.
constexpr std::size_t lu_scratch_doubles = (256 + 8) * 128 + 128 * 16;
void lu_factor(double* A, std::uint64_t n, std::uint64_t lda, std::uint64_t* pivots, double* scratch);
void lu_solve(const double* LU, std::uint64_t n, std::uint64_t lda, const std::uint64_t* pivots, double* b);

#ifdef MORVANE_KERNEL_DISPATCH
namespace detail {
// Asked once per process; also chooses the code of the band solver.
inline bool cpu_has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
// 512-bit registers (the check includes the operating system's support).
inline bool cpu_has_avx512() {
    static const bool yes = cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f");
    return yes;
}
}  // namespace detail
#endif

}  // namespace meshwork::epi

#ifdef MORVANE_DENSE_KERNELS_BODIES

namespace meshwork::epi {

namespace detail {

using Index = std::ptrdiff_t;

enum class Accumulate { Store, Add, Subtract };

// Register tile of the product: 4 x 8 accumulators, two 256-bit registers
// per row with AVX2 (measured a quarter faster than 4 x 4 there) and no
// slower with the 128-bit registers of the baseline targets.
constexpr int tile_rows = 4;
constexpr int tile_cols = 8;

template <Accumulate mode>
MORVANE_KERNEL_BODY void put(double& c, double value) {
    if constexpr (mode == Accumulate::Store) c = value;
    if constexpr (mode == Accumulate::Add) c += value;
    if constexpr (mode == Accumulate::Subtract) c -= value;
}

// Operands of the product packed so that the tile loop reads both with
// fixed unit strides: a panel holds tile_rows entries of A per k, a strip
// tile_cols entries of B per k (zero-padded at the edges).
struct GemmScratch {
    double* a_panels;  // at least round_up(M, tile_rows) * K doubles
    double* b_strip;   // at least K * tile_cols doubles
};

// C op= A * B on one tile of mr x nr (at most MR x NR) entries. The loops
// over the tile are unrolled completely so that the accumulators live in
// vector registers; wider registers take wider tiles.
template <Accumulate mode, int MR = tile_rows, int NR = tile_cols>
MORVANE_KERNEL_BODY void tile(Index K, const double* ap, const double* bp, double* c, Index ldc, int mr, int nr) {
    // The tile's rows of C lie far apart: asked for now, they arrive while
    // the products accumulate instead of stalling the write-back.
    for (int r = 0; r < mr; ++r) {
        MORVANE_PREFETCH(c + r * ldc);
        MORVANE_PREFETCH(c + r * ldc + nr - 1);
    }
    double acc[MR][NR] = {};
    for (Index k = 0; k < K; ++k) {
        const double* a = ap + k * MR;
        const double* b = bp + k * NR;
        double bk[NR];
        MORVANE_UNROLL
        for (int j = 0; j < NR; ++j) bk[j] = b[j];
        MORVANE_UNROLL
        for (int r = 0; r < MR; ++r) {
            const double ar = a[r];
            MORVANE_UNROLL
            for (int j = 0; j < NR; ++j) acc[r][j] = acc[r][j] + ar * bk[j];
        }
    }
    if (mr == MR && nr == NR) {
        MORVANE_UNROLL
        for (int r = 0; r < MR; ++r) {
            MORVANE_UNROLL
            for (int j = 0; j < NR; ++j) put<mode>(c[r * ldc + j], acc[r][j]);
        }
    } else {
        for (int r = 0; r < mr; ++r)
            for (int j = 0; j < nr; ++j) put<mode>(c[r * ldc + j], acc[r][j]);
    }
}

#if defined(__GNUC__) || defined(__clang__)
#define MORVANE_VECTOR_TILES 1
// Vector types of 256 and 512 bits. The wide tiles of the LU's update are
// written with them: the plain loops leave the compiler loading A's entries
// as vectors and permuting them, which spends the shuffle port the
// multiply-adds need and spills the accumulators.
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

// tile() for a full or partial MR x NR tile, NR a multiple of V's lanes.
template <Accumulate mode, class V, int MR, int NR>
MORVANE_KERNEL_BODY void lane_tile(Index K, const double* ap, const double* bp, double* c, Index ldc, int mr, int nr) {
    constexpr int width = static_cast<int>(sizeof(V) / sizeof(double)), vs = NR / width;
    static_assert(NR % width == 0, "whole vectors per row");
    for (int r = 0; r < mr; ++r) {
        MORVANE_PREFETCH(c + r * ldc);
        MORVANE_PREFETCH(c + r * ldc + nr - 1);
    }
    V acc[MR][vs];
    MORVANE_UNROLL
    for (int r = 0; r < MR; ++r) {
        MORVANE_UNROLL
        for (int v = 0; v < vs; ++v) acc[r][v] = V{};
    }
    for (Index k = 0; k < K; ++k) {
        V b[vs];
        MORVANE_UNROLL
        for (int v = 0; v < vs; ++v) std::memcpy(&b[v], bp + k * NR + v * width, sizeof(V));
        MORVANE_UNROLL
        for (int r = 0; r < MR; ++r) {
            const V a = V{} + ap[k * MR + r];
            MORVANE_UNROLL
            for (int v = 0; v < vs; ++v) acc[r][v] += a * b[v];
        }
    }
    if (mr == MR && nr == NR) {
        MORVANE_UNROLL
        for (int r = 0; r < MR; ++r) {
            MORVANE_UNROLL
            for (int v = 0; v < vs; ++v) {
                double* row = c + r * ldc + v * width;
                V x;
                std::memcpy(&x, row, sizeof(V));
                if constexpr (mode == Accumulate::Store) x = acc[r][v];
                if constexpr (mode == Accumulate::Add) x += acc[r][v];
                if constexpr (mode == Accumulate::Subtract) x -= acc[r][v];
                std::memcpy(row, &x, sizeof(V));
            }
        }
        return;
    }
    for (int r = 0; r < mr; ++r) {
        double part[NR];
        std::memcpy(part, &acc[r][0], sizeof(part));
        for (int j = 0; j < nr; ++j) put<mode>(c[r * ldc + j], part[j]);
    }
}
#endif

// Which tile one product uses: its shape and, where vector types exist, the
// vector of its rows (void: the plain loops of tile()).
template <int MR, int NR, class V = void>
struct TileOf {
    static constexpr int rows = MR, cols = NR;
    template <Accumulate mode>
    MORVANE_KERNEL_BODY static void run(Index K, const double* ap, const double* bp, double* c, Index ldc, int mr,
                                        int nr) {
#ifdef MORVANE_VECTOR_TILES
        if constexpr (!std::is_void_v<V>) return lane_tile<mode, V, MR, NR>(K, ap, bp, c, ldc, mr, nr);
#endif
        tile<mode, MR, NR>(K, ap, bp, c, ldc, mr, nr);
    }
};

// C (M x N, stride ldc) op= A (M x K) * B (K x N, stride ldb), where
// A(r, k) = a[r * ars + k * acs] so that A may be read transposed.
// A is packed once; each column strip of B is packed and then swept by all
// row panels of A while it sits in the first-level cache. The scratch holds
// round_up(M, MR) * K and K * NR doubles.
template <Accumulate mode, class Tile = TileOf<tile_rows, tile_cols>>
MORVANE_KERNEL_BODY void gemm(Index M, Index N, Index K, const double* a, Index ars, Index acs, const double* b, Index ldb, double* c,
          Index ldc, const GemmScratch& scratch) {
    constexpr int MR = Tile::rows, NR = Tile::cols;
    if (M <= 0 || N <= 0) return;
    if (K <= 0) {
        if constexpr (mode == Accumulate::Store)
            for (Index i = 0; i < M; ++i) std::fill(c + i * ldc, c + i * ldc + N, 0.0);
        return;
    }
    for (Index i0 = 0; i0 < M; i0 += MR) {
        double* panel = scratch.a_panels + i0 * K;
        const Index mr = std::min<Index>(MR, M - i0);
        for (Index k = 0; k < K; ++k)
            for (Index r = 0; r < MR; ++r) panel[k * MR + r] = r < mr ? a[(i0 + r) * ars + k * acs] : 0.0;
    }
    for (Index j0 = 0; j0 < N; j0 += NR) {
        const Index nr = std::min<Index>(NR, N - j0);
        if (nr == NR) {  // a plain copy of fixed length, which the compiler vectorizes in place
            for (Index k = 0; k < K; ++k) {
                const double* from = b + k * ldb + j0;
                double* to = scratch.b_strip + k * NR;
                MORVANE_UNROLL
                for (Index j = 0; j < NR; ++j) to[j] = from[j];
            }
        } else {
            for (Index k = 0; k < K; ++k)
                for (Index j = 0; j < NR; ++j) scratch.b_strip[k * NR + j] = j < nr ? b[k * ldb + j0 + j] : 0.0;
        }
        for (Index i0 = 0; i0 < M; i0 += MR) {
            const Index mr = std::min<Index>(MR, M - i0);
            Tile::template run<mode>(K, scratch.a_panels + i0 * K, scratch.b_strip, c + i0 * ldc + j0, ldc,
                                     static_cast<int>(mr), static_cast<int>(nr));
        }
    }
}

// Number of leading rows of the rows x cols block at a (stride ld) that hold
// a non-zero; banded matrices leave long zero tails that need no work.
MORVANE_KERNEL_BODY Index used_rows(const double* a, Index rows, Index cols, Index ld) {
    for (Index i = rows - 1; i >= 0; --i)
        for (Index j = 0; j < cols; ++j)
            if (a[i * ld + j] != 0.0) return i + 1;
    return 0;
}

// Number of leading columns of the block that hold a non-zero.
MORVANE_KERNEL_BODY Index used_cols(const double* a, Index rows, Index cols, Index ld) {
    for (Index j = cols - 1; j >= 0; --j)
        for (Index i = 0; i < rows; ++i)
            if (a[i * ld + j] != 0.0) return j + 1;
    return 0;
}

// Reflections are gathered in blocks of this many and applied together.
constexpr Index qr_block = 32;
// Column strip of the trailing matrix updated at a time (kept in cache
// between the two products of one block update).
constexpr Index update_strip = 128;

// One block of reflections H_k0 ... H_{k0+nb-1} = I - V T V^T, with V of
// `rows` rows starting at row k0 (zero above its diagonal) and T upper
// triangular; tau = 0 marks a skipped reflection.
struct ReflectorBlock {
    Index k0, nb, rows;
    std::size_t v_offset, t_offset;
};

// Working memory of one factorization, allocated once per call.
struct QrWork {
    std::vector<double> V, T, panel, gram, Y, W, tau, a_panels, b_strip;
    std::vector<ReflectorBlock> blocks;
    GemmScratch scratch() { return {a_panels.data(), b_strip.data()}; }
};

// One Householder reflection of a column x = (x0, rest of the column below
// it), rest2 the squared norm of the rest: the first entry of its vector, its
// scale 2 / (v^T v) and the diagonal entry it leaves in R. Every QR path uses it.
struct Reflection {
    double head, tau, diag;
};

MORVANE_KERNEL_BODY Reflection reflection_of(double x0, double rest2) {
    const double norm = std::sqrt(x0 * x0 + rest2);
    // x0 = 0 takes the minus branch, so the identity maps to diag(-1, ..., -1, 1).
    const double head = x0 > 0.0 ? x0 + norm : x0 - norm;
    const double d = head * head + rest2;
    // A column that is zero from the diagonal down is left alone (tau = 0).
    return {head, d == 0.0 ? 0.0 : 2.0 / d, x0 > 0.0 ? -norm : norm};
}

// Householder reflections of the panel (rows x nb, row-major, stride nb),
// applied within the panel one by one. Leaves R's part of the panel in
// `panel`, the reflection vectors in v (rows x nb, zero above the diagonal)
// and 2 / (v^T v) in tau.
MORVANE_KERNEL_BODY void factor_panel(double* panel, Index rows, Index nb, double* v, double* tau, double* w) {
    for (Index i = 0; i < nb; ++i) {
        double rest = 0.0;
        for (Index l = i + 1; l < rows; ++l) rest += panel[l * nb + i] * panel[l * nb + i];
        const Reflection h = reflection_of(panel[i * nb + i], rest);
        for (Index l = 0; l < i; ++l) v[l * nb + i] = 0.0;
        v[i * nb + i] = h.head;
        for (Index l = i + 1; l < rows; ++l) v[l * nb + i] = panel[l * nb + i];
        tau[i] = h.tau;
        if (h.tau == 0.0) continue;
        const Index rest_cols = nb - i - 1;
        std::fill(w, w + rest_cols, 0.0);
        for (Index l = i; l < rows; ++l) {
            const double vl = v[l * nb + i];
            const double* row = panel + l * nb + i + 1;
            for (Index c = 0; c < rest_cols; ++c) w[c] += vl * row[c];
        }
        for (Index l = i; l < rows; ++l) {
            const double f = tau[i] * v[l * nb + i];
            double* row = panel + l * nb + i + 1;
            for (Index c = 0; c < rest_cols; ++c) row[c] -= f * w[c];
        }
        panel[i * nb + i] = h.diag;
        for (Index l = i + 1; l < rows; ++l) panel[l * nb + i] = 0.0;
    }
}

// T of the compact form from the Gram matrix G = V^T V (nb x nb):
// T[i][i] = tau_i, T[0:i, i] = -tau_i T[0:i, 0:i] G[0:i, i].
MORVANE_KERNEL_BODY void form_t(const double* gram, const double* tau, Index nb, double* t) {
    std::fill(t, t + nb * nb, 0.0);
    for (Index i = 0; i < nb; ++i) {
        t[i * nb + i] = tau[i];
        if (tau[i] == 0.0) continue;
        for (Index a = 0; a < i; ++a) {
            double s = 0.0;
            for (Index b = a; b < i; ++b) s += t[a * nb + b] * gram[b * nb + i];
            t[a * nb + i] = -tau[i] * s;
        }
    }
}

// C (rows x cols, stride ldc) := C - Y (V^T C): one block of reflections
// applied from the left, Y = V T^T for Q^T (on A) and Y = V T for Q.
MORVANE_KERNEL_BODY void apply_block(const double* v, const double* y, Index rows, Index nb, double* c, Index cols, Index ldc,
                        QrWork& work) {
    const Index used = used_cols(c, rows, cols, ldc);
    double* w = work.W.data();
    for (Index j = 0; j < used; j += update_strip) {
        const Index n = std::min(update_strip, used - j);
        gemm<Accumulate::Store>(nb, n, rows, v, 1, nb, c + j, ldc, w, n, work.scratch());
        gemm<Accumulate::Subtract>(rows, n, nb, y, nb, 1, w, n, c + j, ldc, work.scratch());
    }
}

// Y := V * T (transpose_t false) or V * T^T (true); V is rows x nb.
MORVANE_KERNEL_BODY void v_times_t(const double* v, const double* t, Index rows, Index nb, bool transpose_t, QrWork& work) {
    const double* b = t;
    if (transpose_t) {  // the Gram matrix is no longer needed once T is formed
        for (Index i = 0; i < nb; ++i)
            for (Index j = 0; j < nb; ++j) work.gram[i * nb + j] = t[j * nb + i];
        b = work.gram.data();
    }
    gemm<Accumulate::Store>(rows, nb, nb, v, nb, 1, b, nb, work.Y.data(), nb, work.scratch());
}

// In-place transpose of the p x p matrix a, tile by tile.
MORVANE_KERNEL_BODY void transpose_square(double* a, Index p) {
    constexpr Index tile = 32;
    for (Index i0 = 0; i0 < p; i0 += tile)
        for (Index j0 = i0; j0 < p; j0 += tile) {
            const Index i1 = std::min(i0 + tile, p), j1 = std::min(j0 + tile, p);
            for (Index i = i0; i < i1; ++i)
                for (Index j = (j0 == i0 ? i + 1 : j0); j < j1; ++j) std::swap(a[i * p + j], a[j * p + i]);
        }
}

// Triangularizes R (p x q, stride q) in place block by block and records the
// reflections in work.
MORVANE_KERNEL_BODY void triangularize(double* R, Index p, Index q, Index m, QrWork& work) {
    work.V.reserve(static_cast<std::size_t>(p) * static_cast<std::size_t>(m + qr_block));
    for (Index k0 = 0; k0 < m; k0 += qr_block) {
        const Index nb = std::min(qr_block, m - k0);
        double* top = R + k0 * q + k0;
        const Index rows = std::max<Index>(used_rows(top, p - k0, nb, q), std::min(nb, p - k0));
        ReflectorBlock blk{k0, nb, rows, work.V.size(), work.T.size()};
        work.V.resize(blk.v_offset + static_cast<std::size_t>(rows * nb));
        work.T.resize(blk.t_offset + static_cast<std::size_t>(nb * nb));
        double* v = work.V.data() + blk.v_offset;
        double* t = work.T.data() + blk.t_offset;

        double* panel = work.panel.data();
        for (Index l = 0; l < rows; ++l) std::copy(top + l * q, top + l * q + nb, panel + l * nb);
        factor_panel(panel, rows, nb, v, work.tau.data(), work.W.data());
        for (Index l = 0; l < rows; ++l) std::copy(panel + l * nb, panel + l * nb + nb, top + l * q);

        gemm<Accumulate::Store>(nb, nb, rows, v, 1, nb, v, nb, work.gram.data(), nb, work.scratch());
        form_t(work.gram.data(), work.tau.data(), nb, t);
        v_times_t(v, t, rows, nb, true, work);
        apply_block(v, work.Y.data(), rows, nb, top + nb, q - k0 - nb, q, work);
        work.blocks.push_back(blk);
    }
}

// Q = Q_0 Q_1 ... (blocks applied from the last one backwards, so that each
// touches only the trailing rows and columns), written into Qt and then
// transposed in place.
MORVANE_KERNEL_BODY void accumulate_q(double* Qt, Index p, QrWork& work) {
    std::fill(Qt, Qt + p * p, 0.0);
    for (Index i = 0; i < p; ++i) Qt[i * p + i] = 1.0;
    for (auto it = work.blocks.rbegin(); it != work.blocks.rend(); ++it) {
        const ReflectorBlock& blk = *it;
        const double* v = work.V.data() + blk.v_offset;
        const double* t = work.T.data() + blk.t_offset;
        v_times_t(v, t, blk.rows, blk.nb, false, work);
        apply_block(v, work.Y.data(), blk.rows, blk.nb, Qt + blk.k0 * p + blk.k0, p - blk.k0, p, work);
    }
    transpose_square(Qt, p);
}

// Matrices up to this size take the unblocked path below, with its working
// memory on the stack: up to here the set-up of the blocked form costs more
// than it saves (measured crossover near 150 on x86-64).
constexpr Index unblocked_size = 150;

// Reflection k of the unblocked path: its vector is (head, column k of R
// below the diagonal), kept in place until Q is built.
MORVANE_KERNEL_BODY Reflection make_reflection(const double* R, Index p, Index q, Index k) {
    double rest = 0.0;
    for (Index l = k + 1; l < p; ++l) rest += R[l * q + k] * R[l * q + k];
    return reflection_of(R[k * q + k], rest);
}

// w[j] := sum over rows l >= k of v_l * C[l][j] for j in [j0, cols), with
// v_k = head and v_l = vcol[l * ldv] below. Rows where v is zero add
// nothing and are skipped: the integrator's W is sparse enough for that to
// halve the work.
MORVANE_KERNEL_BODY void reflect_dot(const double* C, Index ldc, Index k, Index rows, Index j0, Index cols,
                                     double head, const double* vcol, Index ldv, double* w) {
    for (Index j = j0; j < cols; ++j) w[j] = head * C[k * ldc + j];
    for (Index l = k + 1; l < rows; ++l) {
        const double vl = vcol[l * ldv];
        if (vl == 0.0) continue;
        const double* row = C + l * ldc;
        for (Index j = j0; j < cols; ++j) w[j] += vl * row[j];
    }
}

// Four rows c0..c3 of the trailing matrix take the reflection (row i gets
// -f_i * w) and, when wn is given, add u_i times their new values into wn.
// The rows are distinct and neither w nor wn lies in them.
struct FourRows {
    double* c[4];
    double f[4], u[4];
};

MORVANE_KERNEL_BODY void sweep_four(const FourRows& g, const double* MORVANE_RESTRICT w, double* MORVANE_RESTRICT wn,
                                    Index j0, Index cols) {
    double* MORVANE_RESTRICT c0 = g.c[0];
    double* MORVANE_RESTRICT c1 = g.c[1];
    double* MORVANE_RESTRICT c2 = g.c[2];
    double* MORVANE_RESTRICT c3 = g.c[3];
    const double f0 = g.f[0], f1 = g.f[1], f2 = g.f[2], f3 = g.f[3];
    if (!wn) {
        for (Index j = j0; j < cols; ++j) {
            const double wj = w[j];
            c0[j] -= f0 * wj;
            c1[j] -= f1 * wj;
            c2[j] -= f2 * wj;
            c3[j] -= f3 * wj;
        }
        return;
    }
    const double u0 = g.u[0], u1 = g.u[1], u2 = g.u[2], u3 = g.u[3];
    for (Index j = j0; j < cols; ++j) {
        const double wj = w[j];
        const double r0 = c0[j] - f0 * wj, r1 = c1[j] - f1 * wj, r2 = c2[j] - f2 * wj, r3 = c3[j] - f3 * wj;
        c0[j] = r0;
        c1[j] = r1;
        c2[j] = r2;
        c3[j] = r3;
        wn[j] += (u0 * r0 + u1 * r1) + (u2 * r2 + u3 * r3);
    }
}

MORVANE_KERNEL_BODY void sweep_one(double* MORVANE_RESTRICT c, double f, double u, const double* MORVANE_RESTRICT w,
                                   double* MORVANE_RESTRICT wn, Index j0, Index cols) {
    if (!wn) {
        for (Index j = j0; j < cols; ++j) c[j] -= f * w[j];
        return;
    }
    for (Index j = j0; j < cols; ++j) {
        const double r = c[j] - f * w[j];
        c[j] = r;
        wn[j] += u * r;
    }
}

// One sweep over rows l >= k of C, columns [j0, cols): applies the
// reflection (v, tau) with its products w and, in the same pass, gathers
// the products of the next reflection (vector u on rows l >= first_next)
// into wn, so that the trailing matrix is read once per reflection instead
// of twice. Rows where both v and u are zero neither change nor add (the
// integrator's W is sparse enough for that to halve the work); the others
// go four at a time.
MORVANE_KERNEL_BODY void reflect_sweep(double* C, Index ldc, Index k, Index rows, Index j0, Index cols, double tau,
                                       double head, const double* vcol, Index ldv, const double* w, Index first_next,
                                       double next_head, const double* ncol, double* wn) {
    if (j0 >= cols) return;
    if (wn) std::fill(wn + j0, wn + cols, 0.0);
    FourRows group{};
    int filled = 0;
    for (Index l = k; l < rows; ++l) {
        const double v = l == k ? head : vcol[l * ldv];
        const double u = !wn || l < first_next ? 0.0 : l == first_next ? next_head : ncol[l * ldv];
        if (v == 0.0 && u == 0.0) continue;
        group.c[filled] = C + l * ldc;
        group.f[filled] = tau * v;
        group.u[filled] = u;
        if (++filled == 4) {
            sweep_four(group, w, wn, j0, cols);
            filled = 0;
        }
    }
    for (int i = 0; i < filled; ++i) sweep_one(group.c[i], group.f[i], group.u[i], w, wn, j0, cols);
}

// Textbook Householder triangularization of R (p x q, stride q) in place,
// then Q = H_0 ... H_{m-1} built backwards into Qt and transposed. Each
// sweep applies one reflection and gathers the products of the next one.
MORVANE_KERNEL_BODY void unblocked_qr(Index p, Index q, double* Qt, double* R) {
    const Index m = std::min(q, p - 1);
    Reflection refl[unblocked_size];
    double w_a[unblocked_size], w_b[unblocked_size];
    double *w = w_a, *wn = w_b;
    bool have_w = false;
    for (Index k = 0; k < m; ++k) {
        if (k == 0) refl[0] = make_reflection(R, p, q, 0);
        const Reflection& rk = refl[k];
        const double* vk = R + k;  // v_k below the diagonal: column k of R
        const bool next = k + 1 < m;
        if (rk.tau != 0.0) {
            if (!have_w) reflect_dot(R, q, k, p, k + 1, q, rk.head, vk, q, w);
            if (k + 1 < q) {  // column k + 1 first: it defines the next reflection
                const double f = rk.tau * w[k + 1];
                R[k * q + k + 1] -= f * rk.head;
                for (Index l = k + 1; l < p; ++l) R[l * q + k + 1] -= f * vk[l * q];
            }
            if (next) refl[k + 1] = make_reflection(R, p, q, k + 1);
            const bool gather = next && refl[k + 1].tau != 0.0;
            reflect_sweep(R, q, k, p, k + 2, q, rk.tau, rk.head, vk, q, w, k + 1, gather ? refl[k + 1].head : 0.0,
                          R + k + 1, gather ? wn : nullptr);
            std::swap(w, wn);
            have_w = gather;
        } else {
            if (next) refl[k + 1] = make_reflection(R, p, q, k + 1);
            have_w = false;
        }
        R[k * q + k] = rk.diag;
    }
    // Q: row and column k of the product of the later reflections are those
    // of the identity, so H_k touches rows and columns k.. only.
    std::fill(Qt, Qt + p * p, 0.0);
    for (Index i = 0; i < p; ++i) Qt[i * p + i] = 1.0;
    have_w = false;
    for (Index k = m - 1; k >= 0; --k) {
        const Reflection& rk = refl[k];
        if (rk.tau == 0.0) {
            have_w = false;
            continue;
        }
        const double* vk = R + k;
        if (!have_w) reflect_dot(Qt, p, k, p, k, p, rk.head, vk, q, w);
        const bool gather = k > 0 && refl[k - 1].tau != 0.0;
        // The next reflection (k - 1) reads rows k.. of the updated Q; its own
        // row k - 1 is still the identity's and adds head_{k-1} at column k - 1.
        reflect_sweep(Qt, p, k, p, k, p, rk.tau, rk.head, vk, q, w, k, gather ? R[k * q + k - 1] : 0.0,
                      gather ? R + k - 1 : R, gather ? wn : nullptr);
        if (gather) wn[k - 1] = refl[k - 1].head;
        std::swap(w, wn);
        have_w = gather;
    }
    for (Index k = 0; k < m; ++k)  // drop the stored vectors: R is upper triangular
        for (Index l = k + 1; l < p; ++l) R[l * q + k] = 0.0;
    transpose_square(Qt, p);
}

}  // namespace detail

// y := alpha * A * x + beta * y; beta == 0 overwrites y (NaN in y does not survive).
void mat_vec(std::uint64_t m, std::uint64_t n, const double* A, std::uint64_t lda, const double* x, double* y,
             double alpha, double beta) {
    if (alpha == 0.0 || n == 0) {
        for (std::uint64_t i = 0; i < m; ++i) y[i] = beta == 0.0 ? 0.0 : beta * y[i];
        return;
    }
    // Four interleaved partial sums per row let the compiler vectorize the
    // dot product without reassociating it itself.
    constexpr std::uint64_t lanes = 4;
    const std::uint64_t n_main = n - n % lanes;
    for (std::uint64_t i = 0; i < m; ++i) {
        const double* row = A + i * lda;
        double part[lanes] = {};
        for (std::uint64_t j = 0; j < n_main; j += lanes)
            for (std::uint64_t l = 0; l < lanes; ++l) part[l] += row[j + l] * x[j + l];
        double s = (part[0] + part[1]) + (part[2] + part[3]);
        for (std::uint64_t j = n_main; j < n; ++j) s += row[j] * x[j];
        y[i] = beta == 0.0 ? alpha * s : alpha * s + beta * y[i];
    }
}

namespace detail {

// The same reflections for a square P x P matrix, P fixed: each is applied
// as a rank-one update of the whole trailing block, without the sweeps'
// bookkeeping, which would cost more than the arithmetic at this size.
template <int P>
MORVANE_KERNEL_BODY void tiny_qr(double* Qt, double* R) {
    double v[P][P], tau[P], w[P];
    for (int k = 0; k < P - 1; ++k) {
        double rest = 0.0;
        for (int l = k + 1; l < P; ++l) {
            v[k][l] = R[l * P + k];
            rest += v[k][l] * v[k][l];
        }
        const Reflection h = reflection_of(R[k * P + k], rest);
        v[k][k] = h.head;
        tau[k] = h.tau;
        if (tau[k] == 0.0) continue;
        for (int j = k + 1; j < P; ++j) w[j] = 0.0;
        for (int l = k; l < P; ++l)
            for (int j = k + 1; j < P; ++j) w[j] += v[k][l] * R[l * P + j];
        for (int l = k; l < P; ++l)
            for (int j = k + 1; j < P; ++j) R[l * P + j] -= tau[k] * v[k][l] * w[j];
        R[k * P + k] = h.diag;
        for (int l = k + 1; l < P; ++l) R[l * P + k] = 0.0;
    }
    for (int i = 0; i < P * P; ++i) Qt[i] = i % (P + 1) == 0 ? 1.0 : 0.0;
    for (int k = P - 2; k >= 0; --k) {  // Q = H_0 ... H_{P-2}, built from the right
        if (tau[k] == 0.0) continue;
        for (int j = k; j < P; ++j) w[j] = 0.0;
        for (int l = k; l < P; ++l)
            for (int j = k; j < P; ++j) w[j] += v[k][l] * Qt[l * P + j];
        for (int l = k; l < P; ++l)
            for (int j = k; j < P; ++j) Qt[l * P + j] -= tau[k] * v[k][l] * w[j];
    }
    for (int i = 0; i < P; ++i)
        for (int j = i + 1; j < P; ++j) std::swap(Qt[i * P + j], Qt[j * P + i]);
}

// A product cut into slices of rows and of the inner dimension whose packed
// operands (about 70 KB, on the stack) stay in cache: the first inner slice
// accumulates with `first`, the later ones with `rest`.
template <Accumulate first, Accumulate rest, class Tile>
MORVANE_KERNEL_BODY void sliced_gemm(Index M, Index N, Index K, const double* A, Index ars, Index acs,
                                     const double* B, Index ldb, double* C, Index ldc) {
    constexpr Index k_slice = 256, row_slice = 32;
    static_assert(row_slice % Tile::rows == 0, "row slices are whole tiles");
    double a_panels[row_slice * k_slice];
    double b_strip[k_slice * Tile::cols];
    const GemmScratch scratch{a_panels, b_strip};
    for (Index k0 = 0; k0 < K; k0 += k_slice) {
        const Index kn = std::min(k_slice, K - k0);
        for (Index i0 = 0; i0 < M; i0 += row_slice) {
            const Index mn = std::min(row_slice, M - i0);
            const double* a = A + i0 * ars + k0 * acs;
            const double* b = B + k0 * ldb;
            double* c = C + i0 * ldc;
            if (k0 == 0)
                gemm<first, Tile>(mn, N, kn, a, ars, acs, b, ldb, c, ldc, scratch);
            else
                gemm<rest, Tile>(mn, N, kn, a, ars, acs, b, ldb, c, ldc, scratch);
        }
    }
}

// Body of mat_mul.
MORVANE_KERNEL_BODY void mat_mul_body(std::uint64_t M, std::uint64_t N, std::uint64_t K, const double* A,
                                      std::uint64_t lda, const double* B, std::uint64_t ldb, double* P,
                                      std::uint64_t ldp) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
        for (std::uint64_t i = 0; i < M; ++i) std::fill(P + i * ldp, P + i * ldp + N, 0.0);
        return;
    }
    sliced_gemm<Accumulate::Store, Accumulate::Add, TileOf<tile_rows, tile_cols>>(
        static_cast<Index>(M), static_cast<Index>(N), static_cast<Index>(K), A, static_cast<Index>(lda), 1, B,
        static_cast<Index>(ldb), P, static_cast<Index>(ldp));
}

// Body of mat_mul_add, on the tile of the instruction set.
template <class Tile>
MORVANE_KERNEL_BODY void mat_mul_add_of(Index M, Index N, Index K, const double* A, Index ars, Index acs,
                                        const double* B, Index ldb, double* C, Index ldc, bool subtract) {
    if (subtract)
        sliced_gemm<Accumulate::Subtract, Accumulate::Subtract, Tile>(M, N, K, A, ars, acs, B, ldb, C, ldc);
    else
        sliced_gemm<Accumulate::Add, Accumulate::Add, Tile>(M, N, K, A, ars, acs, B, ldb, C, ldc);
}

// Body of householder_qr on p x q (p > 0), R already holding the copy of A.
MORVANE_KERNEL_BODY void householder_qr_body(Index p, Index q, double* Qt, double* R) {
    // The models' own small systems: with the size known at compile time
    // the loops unroll completely.
    if (p == q && p <= 8) {
        switch (p) {
            case 2: return tiny_qr<2>(Qt, R);
            case 3: return tiny_qr<3>(Qt, R);
            case 4: return tiny_qr<4>(Qt, R);
            case 5: return tiny_qr<5>(Qt, R);
            case 6: return tiny_qr<6>(Qt, R);
            case 7: return tiny_qr<7>(Qt, R);
            case 8: return tiny_qr<8>(Qt, R);
            default: break;
        }
    }
    if (p <= unblocked_size && q <= unblocked_size) {
        unblocked_qr(p, q, Qt, R);
        return;
    }
    const Index m = std::min(q, p - 1);
    QrWork work;
    if (m > 0) {
        const Index nb = std::min(qr_block, m);
        work.panel.resize(static_cast<std::size_t>(p * nb));
        work.Y.resize(static_cast<std::size_t>(p * nb));
        work.gram.resize(static_cast<std::size_t>(nb * nb));
        work.tau.resize(static_cast<std::size_t>(nb));
        work.W.resize(static_cast<std::size_t>(nb * std::max<Index>(update_strip, nb)));
        const Index longest = std::max(p, q) + tile_rows;
        // Packed A is at most (longest rounded up to a tile) x nb or (nb rounded up) x longest.
        work.a_panels.resize(static_cast<std::size_t>(longest * (nb + tile_rows)));
        work.b_strip.resize(static_cast<std::size_t>(longest * tile_cols));
        triangularize(R, p, q, m, work);
    }
    accumulate_q(Qt, p, work);
}

// ---- LU with partial pivoting (row-major, in place) ----

// Columns factorized as one panel; the trailing matrix then takes one product
// per panel, which is where nearly all the work goes.
constexpr Index lu_block = 128;
// Panels this narrow are factorized column by column.
constexpr Index lu_leaf = 16;
// Rows of the packed left operand of one update product (mc x lu_block,
// kept in the second-level cache while every column strip sweeps it).
constexpr Index lu_update_rows = 256;
// Columns of the triangular solve for U's rows done at a time (kept in cache
// across the panel's rows).
constexpr Index lu_solve_strip = 256;
// Rows of U solved as one block, the rows above it subtracted by a product.
constexpr Index lu_solve_rows = 32;

// The packed operands of one update product, for tiles up to 8 x 16.
static_assert(lu_scratch_doubles >= static_cast<std::size_t>((lu_update_rows + 8) * lu_block + lu_block * 16),
              "the packed operands of one update product");

// Rows r and p exchange all their columns: the multipliers left of the panel
// move with their rows, as the solves expect.
MORVANE_KERNEL_BODY void swap_lu_rows(double* A, Index n, Index lda, Index r, Index p) {
    double* MORVANE_RESTRICT x = A + r * lda;
    double* MORVANE_RESTRICT y = A + p * lda;
    for (Index j = 0; j < n; ++j) std::swap(x[j], y[j]);
}

// The pivot row of column c: the largest magnitude in rows c ... n-1, the
// first of equal ones.
MORVANE_KERNEL_BODY Index pivot_row(const double* A, Index n, Index lda, Index c) {
    Index p = c;
    double largest = std::fabs(A[c * lda + c]);
    for (Index i = c + 1; i < n; ++i) {
        const double v = std::fabs(A[i * lda + c]);
        if (v > largest) largest = v, p = i;
    }
    return p;
}

// Column c of rows c ... n-1, its pivot row p found: brings that row up and
// turns the column below into multipliers, eliminating within columns
// c+1 ... end-1 of the panel. Returns the pivot row of column c+1 (when it
// lies in the panel), found in the same pass over the rows, which are far
// apart in memory.
MORVANE_KERNEL_BODY Index eliminate_column(double* A, Index n, Index lda, Index c, Index p, Index end,
                                           std::uint64_t* pivots) {
    pivots[c] = static_cast<std::uint64_t>(p);
    if (p != c) swap_lu_rows(A, n, lda, c, p);
    const double pivot = A[c * lda + c];
    const double* MORVANE_RESTRICT top = A + c * lda;
    const Index next = c + 1;
    Index next_p = next;
    double largest = 0.0;
    for (Index i = next; i < n; ++i) {
        double* MORVANE_RESTRICT row = A + i * lda;
        if (row[c] != 0.0) {  // the implicit steps' W starts out sparse
            const double m = row[c] / pivot;
            row[c] = m;
            for (Index j = next; j < end; ++j) row[j] -= m * top[j];
        }
        if (next < end) {
            const double v = std::fabs(row[next]);
            if (i == next || v > largest) largest = v, next_p = i;
        }
    }
    return next_p;
}

// Rows r0 ... r0+w-1, columns c0 ... c1-1 := L^-1 of them, L the unit lower
// triangle of those rows in columns r0 ... r0+w-1. Left-looking by blocks of
// lu_solve_rows rows: a block first subtracts what the rows above it
// contribute, in one product, then solves its own small triangle strip by
// strip (the block's rows stay in cache). Row by row, the triangle's work
// would be an axpy per entry, several times slower than the product.
template <class Tile>
MORVANE_KERNEL_BODY void solve_unit_lower(double* A, Index lda, Index r0, Index w, Index c0, Index c1,
                                          double* scratch) {
    if (c1 <= c0) return;
    const GemmScratch packed{scratch, scratch + (lu_update_rows + Tile::rows) * lu_block};
    for (Index q0 = 0; q0 < w; q0 += lu_solve_rows) {
        const Index qb = std::min(lu_solve_rows, w - q0);
        double* block = A + (r0 + q0) * lda;
        if (q0 > 0)
            gemm<Accumulate::Subtract, Tile>(qb, c1 - c0, q0, block + r0, lda, 1, A + r0 * lda + c0, lda, block + c0,
                                             lda, packed);
        for (Index s0 = c0; s0 < c1; s0 += lu_solve_strip) {
            const Index s1 = std::min(c1, s0 + lu_solve_strip);
            for (Index i = 1; i < qb; ++i) {
                double* MORVANE_RESTRICT row = block + i * lda;
                for (Index j = 0; j < i; ++j) {
                    const double l = row[r0 + q0 + j];
                    if (l == 0.0) continue;
                    const double* MORVANE_RESTRICT above = block + j * lda;
                    for (Index c = s0; c < s1; ++c) row[c] -= l * above[c];
                }
            }
        }
    }
}

// C -= L U for the block below and right of a factorized w-column panel at
// (c0, c0): rows c0+w ... n-1, columns c0+w ... c1-1, inner dimension w.
// Cut into row blocks whose packed part of L stays in cache.
template <class Tile>
MORVANE_KERNEL_BODY void update_trailing(double* A, Index n, Index lda, Index c0, Index w, Index c1, double* scratch) {
    const Index r0 = c0 + w, cols = c1 - r0;
    if (cols <= 0 || r0 >= n) return;
    const GemmScratch packed{scratch, scratch + (lu_update_rows + Tile::rows) * lu_block};
    for (Index i0 = r0; i0 < n; i0 += lu_update_rows) {
        const Index rows = std::min(lu_update_rows, n - i0);
        gemm<Accumulate::Subtract, Tile>(rows, cols, w, A + i0 * lda + c0, lda, 1, A + c0 * lda + r0, lda,
                                   A + i0 * lda + r0, lda, packed);
    }
}

// Factorizes the panel of columns c0 ... c0+w-1 (rows c0 ... n-1)
// recursively: its left half, then the right half's rows of U and its
// update by a product, then the right half; lu_leaf columns or fewer go
// column by column. The updates within the panel are thus products of up
// to w/2 inner columns (a flat loop of leaves would make them all lu_leaf
// wide), and the pivots are those of the column-by-column order. The
// recursion runs on a stack of spans: the bodies are inlined into each
// instruction set's entry, which a recursive function could not be.
template <class Tile>
MORVANE_KERNEL_BODY void factor_lu_panel(double* A, Index n, Index lda, Index c0, Index w, std::uint64_t* pivots,
                                         double* scratch) {
    struct Span {
        Index c0, w;
        bool left_done;
    };
    Span stack[64];  // halving from any width: far fewer levels
    int top = 0;
    stack[top++] = {c0, w, false};
    while (top > 0) {
        Span& span = stack[top - 1];
        if (span.w <= lu_leaf) {
            Index p = pivot_row(A, n, lda, span.c0);
            for (Index c = span.c0; c < span.c0 + span.w; ++c)
                p = eliminate_column(A, n, lda, c, p, span.c0 + span.w, pivots);
            --top;
            continue;
        }
        const Index left = (span.w / 2 + lu_leaf - 1) / lu_leaf * lu_leaf, end = span.c0 + span.w;
        if (!span.left_done) {
            span.left_done = true;
            stack[top++] = {span.c0, left, false};
            continue;
        }
        solve_unit_lower<Tile>(A, lda, span.c0, left, span.c0 + left, end, scratch);
        update_trailing<Tile>(A, n, lda, span.c0, left, end, scratch);
        span = {span.c0 + left, span.w - left, false};  // the right half in its place
    }
}

// sum of x[j] y[j] over j < n in four interleaved partial sums, which let the
// compiler vectorize it without reassociating the sum itself.
MORVANE_KERNEL_BODY double lane_dot(const double* x, const double* y, Index n) {
    constexpr Index lanes = 4;
    const Index n_main = n - n % lanes;
    double part[lanes] = {};
    for (Index j = 0; j < n_main; j += lanes)
        for (Index l = 0; l < lanes; ++l) part[l] += x[j + l] * y[j + l];
    double s = (part[0] + part[1]) + (part[2] + part[3]);
    for (Index j = n_main; j < n; ++j) s += x[j] * y[j];
    return s;
}

MORVANE_KERNEL_BODY void lu_solve_body(const double* LU, Index n, Index lda, const std::uint64_t* pivots, double* b) {
    for (Index k = 0; k < n; ++k)
        if (pivots[k] != static_cast<std::uint64_t>(k)) std::swap(b[k], b[pivots[k]]);
    for (Index i = 1; i < n; ++i) b[i] -= lane_dot(LU + i * lda, b, i);
    for (Index i = n; i-- > 0;) {
        const double* row = LU + i * lda;
        b[i] = (b[i] - lane_dot(row + i + 1, b + i + 1, n - i - 1)) / row[i];
    }
}

// P A = L U of the n x n A (stride lda) in place, right-looking by panels of
// lu_block columns.
template <class Tile>
MORVANE_KERNEL_BODY void lu_factor_body(double* A, Index n, Index lda, std::uint64_t* pivots, double* scratch) {
    for (Index c0 = 0; c0 < n; c0 += lu_block) {
        const Index w = std::min(lu_block, n - c0);
        factor_lu_panel<Tile>(A, n, lda, c0, w, pivots, scratch);
        solve_unit_lower<Tile>(A, lda, c0, w, c0 + w, n, scratch);
        update_trailing<Tile>(A, n, lda, c0, w, n, scratch);
    }
}

inline void mat_mul_baseline(std::uint64_t M, std::uint64_t N, std::uint64_t K, const double* A, std::uint64_t lda,
                             const double* B, std::uint64_t ldb, double* P, std::uint64_t ldp) {
    mat_mul_body(M, N, K, A, lda, B, ldb, P, ldp);
}

inline void householder_qr_baseline(Index p, Index q, double* Qt, double* R) { householder_qr_body(p, q, Qt, R); }

inline void lu_factor_baseline(double* A, Index n, Index lda, std::uint64_t* pivots, double* scratch) {
    lu_factor_body<TileOf<tile_rows, tile_cols>>(A, n, lda, pivots, scratch);
}

inline void lu_solve_baseline(const double* LU, Index n, Index lda, const std::uint64_t* pivots, double* b) {
    lu_solve_body(LU, n, lda, pivots, b);
}

#ifdef MORVANE_KERNEL_DISPATCH
__attribute__((target("avx2,fma"))) inline void mat_mul_avx2(std::uint64_t M, std::uint64_t N, std::uint64_t K,
                                                              const double* A, std::uint64_t lda, const double* B,
                                                              std::uint64_t ldb, double* P, std::uint64_t ldp) {
    mat_mul_body(M, N, K, A, lda, B, ldb, P, ldp);
}

__attribute__((target("avx2,fma"))) inline void householder_qr_avx2(Index p, Index q, double* Qt, double* R) {
    householder_qr_body(p, q, Qt, R);
}

__attribute__((target("avx2,fma"))) inline void lu_factor_avx2(double* A, Index n, Index lda, std::uint64_t* pivots,
                                                                double* scratch) {
    lu_factor_body<TileOf<4, 12, Lanes4>>(A, n, lda, pivots, scratch);
}

// Clang has no vector-width preference in the target attribute (it would
// drop the whole attribute); its 512-bit vector types are used as written.
#if defined(__clang__)
#define MORVANE_AVX512_TARGET "avx512f,avx2,fma"
#else
#define MORVANE_AVX512_TARGET "avx512f,avx2,fma,prefer-vector-width=512"
#endif

__attribute__((target("avx2,fma"))) inline void mat_mul_add_avx2(Index M, Index N, Index K, const double* A,
                                                                  Index ars, Index acs, const double* B, Index ldb,
                                                                  double* C, Index ldc, bool subtract) {
    mat_mul_add_of<TileOf<4, 12, Lanes4>>(M, N, K, A, ars, acs, B, ldb, C, ldc, subtract);
}

__attribute__((target(MORVANE_AVX512_TARGET))) inline void mat_mul_add_avx512(Index M, Index N, Index K,
                                                                             const double* A, Index ars, Index acs,
                                                                             const double* B, Index ldb, double* C,
                                                                             Index ldc, bool subtract) {
    mat_mul_add_of<TileOf<8, 16, Lanes8>>(M, N, K, A, ars, acs, B, ldb, C, ldc, subtract);
}

__attribute__((target(MORVANE_AVX512_TARGET))) inline void lu_factor_avx512(
    double* A, Index n, Index lda, std::uint64_t* pivots, double* scratch) {
    lu_factor_body<TileOf<8, 16, Lanes8>>(A, n, lda, pivots, scratch);
}

__attribute__((target("avx2,fma"))) inline void lu_solve_avx2(const double* LU, Index n, Index lda,
                                                               const std::uint64_t* pivots, double* b) {
    lu_solve_body(LU, n, lda, pivots, b);
}

#endif

}  // namespace detail

// P := A * B with A M x K, B K x N; the former contents of P are ignored.
void mat_mul(std::uint64_t M, std::uint64_t N, std::uint64_t K, const double* A, std::uint64_t lda,
             const double* B, std::uint64_t ldb, double* P, std::uint64_t ldp) {
#ifdef MORVANE_KERNEL_DISPATCH
    if (detail::cpu_has_avx2_fma()) return detail::mat_mul_avx2(M, N, K, A, lda, B, ldb, P, ldp);
#endif
    detail::mat_mul_baseline(M, N, K, A, lda, B, ldb, P, ldp);
}

void mat_mul_add(std::uint64_t M, std::uint64_t N, std::uint64_t K, const double* A, std::uint64_t ars,
                 std::uint64_t acs, const double* B, std::uint64_t ldb, double* C, std::uint64_t ldc, bool subtract) {
    using detail::Index;
    const auto m = static_cast<Index>(M), n = static_cast<Index>(N), k = static_cast<Index>(K),
               ar = static_cast<Index>(ars), ac = static_cast<Index>(acs), lb = static_cast<Index>(ldb),
               lc = static_cast<Index>(ldc);
    if (m <= 0 || n <= 0 || k <= 0) return;
#ifdef MORVANE_KERNEL_DISPATCH
    if (detail::cpu_has_avx512()) return detail::mat_mul_add_avx512(m, n, k, A, ar, ac, B, lb, C, lc, subtract);
    if (detail::cpu_has_avx2_fma()) return detail::mat_mul_add_avx2(m, n, k, A, ar, ac, B, lb, C, lc, subtract);
#endif
    detail::mat_mul_add_of<detail::TileOf<detail::tile_rows, detail::tile_cols>>(m, n, k, A, ar, ac, B, lb, C, lc,
                                                                                subtract);
}

// A (rows x cols, not modified) = Q * R; writes Qt = Q^T (rows x rows) and R.
// The reflections are those of the textbook triangularization (sign rule:
// v0 = x0 + |x| when x0 > 0, else x0 - |x|). Small and mid-size matrices
// apply them one by one in fused sweeps; large ones gather them into blocks
// I - V T V^T so that the updates of the remaining columns and of Q are
// matrix products instead of O(p) rank-one sweeps. A column that is already
// zero from the diagonal down is left alone instead of divided by zero.
void householder_qr(const double* A, int rows, int cols, double* Qt, double* R) {
    const detail::Index p = rows, q = cols > 0 ? cols : 0;
    if (p <= 0) return;
    std::copy(A, A + p * q, R);
#ifdef MORVANE_KERNEL_DISPATCH
    if (detail::cpu_has_avx2_fma()) return detail::householder_qr_avx2(p, q, Qt, R);
#endif
    detail::householder_qr_baseline(p, q, Qt, R);
}

// Solves R x = b for upper triangular R (n x n); the sum runs from j = n-1 down.
void back_substitute(const double* R, double* x, const double* b, int n) {
    for (int i = n - 1; i >= 0; --i) {
        double s = 0.0;
        for (int j = n - 1; j > i; --j) s += R[static_cast<long>(i) * n + j] * x[j];
        x[i] = (b[i] - s) / R[static_cast<long>(i) * n + i];
    }
}

// x := R^-1 (Qt r); y is caller-provided scratch of n entries.
void qr_solve(const double* Qt, const double* R, const double* r, double* y, double* x, int n) {
    mat_vec(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n), Qt, static_cast<std::uint64_t>(n), r, y, 1.0,
            0.0);
    back_substitute(R, x, y, n);
}

// P A = L U in place for the n x n A (row-major, stride lda): L's multipliers
// below the diagonal, U on and above it; row k was exchanged with row
// pivots[k] >= k at step k. Partial pivoting takes the first of the largest
// magnitudes in the column. A zero pivot is not refused: the solves then give
// the IEEE infinities and NaNs. scratch holds lu_scratch_doubles.
void lu_factor(double* A, std::uint64_t n, std::uint64_t lda, std::uint64_t* pivots, double* scratch) {
    const auto m = static_cast<detail::Index>(n), ld = static_cast<detail::Index>(lda);
#ifdef MORVANE_KERNEL_DISPATCH
    if (detail::cpu_has_avx512()) return detail::lu_factor_avx512(A, m, ld, pivots, scratch);
    if (detail::cpu_has_avx2_fma()) return detail::lu_factor_avx2(A, m, ld, pivots, scratch);
#endif
    detail::lu_factor_baseline(A, m, ld, pivots, scratch);
}

// b := A^-1 b with the factors and pivots of lu_factor.
void lu_solve(const double* LU, std::uint64_t n, std::uint64_t lda, const std::uint64_t* pivots, double* b) {
    const auto m = static_cast<detail::Index>(n), ld = static_cast<detail::Index>(lda);
#ifdef MORVANE_KERNEL_DISPATCH
    if (detail::cpu_has_avx2_fma()) return detail::lu_solve_avx2(LU, m, ld, pivots, b);
#endif
    detail::lu_solve_baseline(LU, m, ld, pivots, b);
}

}  // namespace meshwork::epi

#endif  // MORVANE_DENSE_KERNELS_BODIES
