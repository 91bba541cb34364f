#include "room_convolver.h"

#include <fftw3.h>
#include <stdlib.h>
#include <string.h>

struct room_convolver {
  size_t block;
  size_t bins;       // block + 1: the half spectrum of 2 * block
  size_t parts;      // partitions of the response, block frames each
  fftwf_complex* h;  // parts spectra of the response
  fftwf_complex* x;  // the last parts input spectra, a ring; newest at head
  size_t head;
  float* window;  // the previous block and the current one
  fftwf_complex* sum;
  float* time;
  fftwf_plan forward, inverse;
};

void room_convolver_free(struct room_convolver* c) {
  if (c == NULL) return;
  if (c->forward) fftwf_destroy_plan(c->forward);
  if (c->inverse) fftwf_destroy_plan(c->inverse);
  fftwf_free(c->h);
  fftwf_free(c->x);
  fftwf_free(c->window);
  fftwf_free(c->sum);
  fftwf_free(c->time);
  free(c);
}

struct room_convolver* room_convolver_new(const float* response, size_t length, size_t block) {
  struct room_convolver* c = calloc(1, sizeof *c);
  if (c == NULL) return NULL;
  c->block = block;
  c->bins = block + 1;
  c->parts = (length + block - 1) / block;
  if (c->parts == 0) c->parts = 1;
  c->h = fftwf_alloc_complex(c->parts * c->bins);
  c->x = fftwf_alloc_complex(c->parts * c->bins);
  c->window = fftwf_alloc_real(2 * block);
  c->sum = fftwf_alloc_complex(c->bins);
  c->time = fftwf_alloc_real(2 * block);
  if (!c->h || !c->x || !c->window || !c->sum || !c->time) {
    room_convolver_free(c);
    return NULL;
  }
  // Unaligned: the spectra of the partitions lie one after another in one array.
  c->forward =
      fftwf_plan_dft_r2c_1d((int)(2 * block), c->time, c->sum, FFTW_ESTIMATE | FFTW_UNALIGNED);
  c->inverse =
      fftwf_plan_dft_c2r_1d((int)(2 * block), c->sum, c->time, FFTW_ESTIMATE | FFTW_UNALIGNED);
  if (!c->forward || !c->inverse) {
    room_convolver_free(c);
    return NULL;
  }
  // Each partition zero-padded to 2 * block, with the inverse FFT's scale folded in.
  for (size_t p = 0; p < c->parts; ++p) {
    memset(c->time, 0, 2 * block * sizeof *c->time);
    for (size_t k = 0; k < block && p * block + k < length; ++k)
      c->time[k] = response[p * block + k] / (float)(2 * block);
    fftwf_execute_dft_r2c(c->forward, c->time, c->h + p * c->bins);
  }
  memset(c->x, 0, c->parts * c->bins * sizeof *c->x);
  memset(c->window, 0, 2 * block * sizeof *c->window);
  return c;
}

void room_convolver_run(struct room_convolver* c, const float* in, float* out) {
  const size_t b = c->block;
  memmove(c->window, c->window + b, b * sizeof *c->window);
  memcpy(c->window + b, in, b * sizeof *c->window);
  c->head = (c->head + c->parts - 1) % c->parts;
  memcpy(c->time, c->window, 2 * b * sizeof *c->time);
  fftwf_execute_dft_r2c(c->forward, c->time, c->x + c->head * c->bins);
  memset(c->sum, 0, c->bins * sizeof *c->sum);
  for (size_t p = 0; p < c->parts; ++p) {
    const fftwf_complex* x = c->x + ((c->head + p) % c->parts) * c->bins;
    const fftwf_complex* h = c->h + p * c->bins;
    for (size_t k = 0; k < c->bins; ++k) {
      c->sum[k][0] += x[k][0] * h[k][0] - x[k][1] * h[k][1];
      c->sum[k][1] += x[k][0] * h[k][1] + x[k][1] * h[k][0];
    }
  }
  fftwf_execute_dft_c2r(c->inverse, c->sum, c->time);
  // Overlap-save: the first half wrapped around; the second is this block's output.
  memcpy(out, c->time + b, b * sizeof *out);
}
