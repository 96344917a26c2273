// A small C-style face over pocketfft's header-only C++ complex transform:
// a plan of one length, in-place transforms of interleaved double (re, im)
// pairs, and the plan's release.  pocketfft reports bad lengths and exhausted
// memory by throwing; these functions catch everything and report failure by
// their result instead, so nothing ever propagates out of them.
#pragma once
#include <cstddef>

struct cfft_plan_i;
typedef cfft_plan_i* cfft_plan;

// A plan of `length` points, or null for length 0, for a length whose
// buffers cannot be sized, or when memory runs out.
cfft_plan make_cfft_plan(size_t length);
// In-place transform of `length` interleaved (re, im) pairs, multiplied by
// `fct`.  Returns 0, or -1 when pocketfft's temporary memory could not be had
// (the data then hold whatever pocketfft left in them).
int cfft_forward(cfft_plan plan, double c[], double fct);
int cfft_backward(cfft_plan plan, double c[], double fct);
// Frees a plan; null is accepted.
void destroy_cfft_plan(cfft_plan plan);
