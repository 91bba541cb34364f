// A room's impulse response applied block by block: uniform partitioned convolution
// (overlap-save), so that a response of a second costs a few FFTs a block. Output
// block m is y[mB, mB+B) of the full convolution: no delay of its own.
#ifndef MIVEX_ROOM_CONVOLVER_H
#define MIVEX_ROOM_CONVOLVER_H

#include <stddef.h>

struct room_convolver;

// NULL when out of memory; the response is copied.
struct room_convolver* room_convolver_new(const float* response, size_t length, size_t block);
// in and out hold block frames each and may be the same buffer.
void room_convolver_run(struct room_convolver* c, const float* in, float* out);
void room_convolver_free(struct room_convolver* c);

#endif
