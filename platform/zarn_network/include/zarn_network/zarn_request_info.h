#ifndef ZARN_NETWORK_ZARN_REQUEST_INFO_H_
#define ZARN_NETWORK_ZARN_REQUEST_INFO_H_

// The descriptor of one request. The sender fills it and passes it to `ZarnNetwork::SendRequest`,
// which copies what it needs before returning: the pointers need to stay valid only during that
// call.
struct ZarnRequestInfo {
  unsigned int cmdid;        // server command id
  const char* cgi;           // request path, NUL-terminated ("" for none)
  const char* body;          // serialised request body
  unsigned int body_length;  // bytes in `body`
  unsigned int timeout;      // time-out of the request; 0 for none given
  unsigned int flags;        // transport options; callers pass 2
  unsigned int crypto_algo;  // how the library protects the request
};

#endif  // ZARN_NETWORK_ZARN_REQUEST_INFO_H_
