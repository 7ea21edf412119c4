/*
 * Gives the invokable and async_invokable bases their defaulted destructors, and makes both invoke
 * hooks empty.
 */
#include "qorv/async_invokable.h"

namespace qorv {

invokable::~invokable() = default;

async_invokable::async_invokable() = default;
async_invokable::~async_invokable() = default;

void async_invokable::before_invoke() {}
void async_invokable::after_invoke() {}

}  // namespace qorv
