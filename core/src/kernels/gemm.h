// Dense matrix products and symmetric eigenvalues on a kernel set chosen once
// at run time for the CPU.
//
// Two kernel sets exist:
//   "baseline"  Eigen built for the x86-64 baseline (two-lane SSE2, separate
//               multiplies and adds), the build's flags: on a CPU without
//               AVX2 and FMA every result keeps the bits of plain Eigen.
//   "avx2_fma"  Our own packed product for AVX2 + FMA, and symmetric
//               eigenvalues by a Householder reduction to tridiagonal form
//               (in panels above order 128, on the symmetric matrix-vector
//               kernel of symv.h and this set's products, in fixed blocks a
//               caller's runner may share out; Eigen's own reduction, its
//               namespace renamed so no instantiation is shared with the
//               baseline code, for the rest) and the root-free QL / QR
//               iteration of tridiag_values.h; taken when the CPU has both.
// ZARNET_KERNELS=baseline in the environment (read once) forces the baseline
// set on any CPU; any other value, or none, chooses by the CPU.
//
// Bits: within one kernel set, an entry of a product depends on its row of
// op(A), its column of op(B), k and alpha / beta and the entry of C alone:
// never on m, n, on which rows or columns come with it, nor on the thread
// count. Under "avx2_fma" this holds for every call of gemm (and of
// syrk_lower, whose entries are those gemm gives); under "baseline" gemm is
// Eigen's product expression, whose bits follow Eigen's own shape rules.
//
// The "avx2_fma" arithmetic of an entry: k is cut into blocks chosen from k
// alone (up to 248 steps; past that, as many blocks as 248 would give, the
// last one as large as possible); for each block in order, acc = +0, then
// acc = fma(op(A)_ip, op(B)_pj, acc) over the block's p in order, then
// C_ij = fma(acc, alpha, C_ij). NaN and Inf propagate as that chain of
// instructions does; where op(A)_ip and op(B)_pj are both NaN, op(A)'s NaN
// is the one kept.
//
// All matrices are column-major with a leading dimension (the distance between
// columns) of at least max(1, rows). Shapes are the caller's invariants and are
// not checked. Nothing here starts a thread: every call runs on the calling
// thread, except the blocks sym_eigenvalues hands to a runner its caller
// supplies (Blocks). A buffer that cannot be had throws std::bad_alloc; no other failure
// is thrown.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarnet::kernels::gemm {

using Index = std::ptrdiff_t;

// Row granularity for callers that cut a product's rows into pieces: under
// the AVX2 + FMA set a multiple of it runs whole register tiles (of 8 and 4
// rows), with no zero-padded rows.
inline constexpr Index kRowPanel = 12;

// One operand: op(A) is A, or A' when `trans`. `data` holds the stored
// (untransposed) matrix, `ld` its leading dimension.
struct Operand {
  const double* data = nullptr;
  Index ld = 1;
  bool trans = false;
};

// The output of a product.
struct Output {
  double* data = nullptr;
  Index ld = 1;
};

// C (m x n) = alpha op(A) op(B) + beta C, op(A) m x k, op(B) k x n. With
// beta == 0 C is not read (NaN in it does not propagate); with beta == 1 the
// product is added to C; any other beta scales C first. m, n, k >= 0.
struct Product {
  Index m = 0, n = 0, k = 0;
  double alpha = 1.0;
  Operand a, b;
  double beta = 0.0;
  Output c;
};
void gemm(const Product& p);

// The lower triangle (diagonal included) of C (n x n) = alpha op(A) op(A)' +
// beta C, op(A) n x k (`a` as in Product). The strict upper triangle of C is
// not touched. Each entry has the bits gemm gives it for the same operands.
struct RankUpdate {
  Index n = 0, k = 0;
  double alpha = 1.0;
  Operand a;
  double beta = 0.0;
  Output c;
};
void syrk_lower(const RankUpdate& u);

// A caller's way of running independent blocks of work, perhaps at once on
// several threads: run(ctx, count, body_ctx, body) calls body(body_ctx, b)
// exactly once for every b in [0, count), in any order and on any threads, and
// returns when all of them have returned. An exception thrown by a body must
// reach run's caller (after the other bodies have finished or been skipped).
// A null `run` means one after another on the calling thread. A plain function
// pointer and context, so that the kernel sets instantiate nothing of the
// caller's.
struct Blocks {
  void* ctx = nullptr;
  void (*run)(void* ctx, Index count, void* body_ctx, void (*body)(void* body_ctx, Index b)) = nullptr;
};

// Eigenvalues, ascending, of the symmetric n x n matrix whose lower triangle
// (diagonal included) is read from `a` (leading dimension lda; nothing else of
// it is read and nothing is written), into w[0..n). False when the iteration
// does not converge (w then unspecified). n >= 0.
//
// Under "avx2_fma" the work above order 128 is cut into blocks fixed by n
// alone. Given a runner, the reduction is handed to `blocks` as one run of 8
// bodies: body 0 drives it, the others take its blocks as they are posted,
// until it ends (a body begun before the driver waits a few milliseconds at
// most). A block's exception (std::bad_alloc) reaches the caller through the
// runner, once the other blocks of its run are done.
// The result has the same bits whoever runs the blocks (and for any runner,
// or none). "baseline" ignores `blocks`.
bool sym_eigenvalues(Index n, const double* a, Index lda, double* w, const Blocks& blocks = Blocks{});

// The largest eigenvalue of the same matrix, into *largest, n >= 1; false
// (and *largest not written) when its computation fails. "baseline" computes
// all of them as sym_eigenvalues does and gives the last, bit for bit.
// "avx2_fma" reduces to tridiagonal form exactly as sym_eigenvalues does
// (same blocks, same runner rules, same bits), then takes the largest
// eigenvalue of T alone by bisection (kernels/tridiag_values.h), which fails
// only when T holds a NaN or an infinity; it agrees with sym_eigenvalues'
// last value to rounding.
bool sym_largest_eigenvalue(Index n, const double* a, Index lda, double* largest, const Blocks& blocks = Blocks{});

// How many blocks of the eigenvalue reduction (the blocks above, of runs of
// two or more) the calling thread has claimed and run so far, over its life,
// whoever's reduction they belonged to: an observation for runners and tests
// (read before and after a body, it tells how many blocks that body took);
// no result depends on it. Always 0 under "baseline".
std::uint64_t blocks_claimed_on_this_thread();

// The running kernel set: "avx2_fma" or "baseline".
const char* kernel_set_name();

// True when the AVX2 + FMA set runs: callers with a cheaper baseline form of
// the same arithmetic keep it when this is false.
bool fast_kernels();

}  // namespace zarnet::kernels::gemm
