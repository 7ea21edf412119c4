#ifndef ZARN_NETWORK_ZARN_NETWORK_EXPORT_H_
#define ZARN_NETWORK_ZARN_NETWORK_EXPORT_H_

// The library is built with hidden symbols; what its users may reach carries this mark.
#define ZARN_NETWORK_EXPORT __attribute__((visibility("default")))

#endif  // ZARN_NETWORK_ZARN_NETWORK_EXPORT_H_
