// Whether one device sample disagrees with its host reference value.
#pragma once

namespace tovarin::diagnostic {

// A mismatch when |device − host| > |host| · rtol + atol (product and sum rounded to f32; an error
// exactly at the bound passes), and whenever either value is not finite: a device infinity or NaN
// is never a right answer, and a host NaN or infinity means the reference itself went wrong
// (overflow or an invalid operation), so no device value can be checked against it.
bool sample_mismatch(float host, float device, float atol, float rtol);

}  // namespace tovarin::diagnostic
