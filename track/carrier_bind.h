// Binding pieces the Costas and CarrierMpsk types share: both records lead
// with a carrier_tuning, so one configure method and one set of tuning
// attributes serve both.
#pragma once
#include "track/costas.h"
#include "track/track_bind.h"

PyObject* carrier_py_configure(PyObject* self, PyObject* args, PyObject* kw);
extern const char CARRIER_CONFIGURE_DOC[];
#define CARRIER_METHOD_CONFIGURE OV_KW_METHOD("configure", carrier_py_configure, CARRIER_CONFIGURE_DOC)

// bn and norm_freq (read from the NCO; writing re-seeds through
// SET_NORM_FREQ), and bn_fll, of a record T that leads with carrier_tuning
// `c`; two macros so that each type places bn_fll where its table has it.
#define CARRIER_GETSET_TUNING(T, SET_NORM_FREQ)                                                         \
    {"bn", ov_get_field, ov_setter_d<carrier_tuning, carrier_tuning_set_bn>,                            \
     "Loop noise bandwidth, normalised to the symbol rate; writing re-derives the gains and\n"          \
     "keeps the NCO and integrator.",                                                                  \
     const_cast<ov_field*>(&ov_field_v<offsetof(T, c.bn), OV_F64>)},                                   \
    {"norm_freq", ov_get_field, ov_setter_d<T, SET_NORM_FREQ>,                                          \
     "NCO frequency in cycles per sample; writing re-seeds the loop there and resets it.",             \
     const_cast<ov_field*>(&ov_field_v<offsetof(T, c.nco.freq), OV_F64>)}
#define CARRIER_GETSET_BN_FLL(T)                                                                        \
    {"bn_fll", ov_get_field, ov_setter_d<carrier_tuning, carrier_tuning_set_bn_fll>,                    \
     "FLL-assist bandwidth (0: pure PLL); the FLL gain is 4 * bn_fll.",                                \
     const_cast<ov_field*>(&ov_field_v<offsetof(T, c.bn_fll), OV_F64>)}
