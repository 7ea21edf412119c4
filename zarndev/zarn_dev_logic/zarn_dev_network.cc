/*
 * Turns a device request into one network send. SendDevRequest unpacks the message's command id,
 * url, body and crypto algorithm into SendBody, which checks the body length with BodyFits and
 * otherwise builds the request descriptor and hands it to SendRequest.
 */
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

#include <utility>

#include "common/request_info.h"

ZarnDevNetwork::ZarnDevNetwork(bool attach) : ZarnNetworkLink("") {
  if (attach) Attach();
}

ZarnDevNetwork::~ZarnDevNetwork() { Detach(); }

unsigned int ZarnDevNetwork::SendDevRequest(const ZarnDevRequest& request,
                                            zarn_common::ResponseFunction response) {
  return SendBody(request.cmdid(), request.url().c_str(), request.body().data(),
                  request.body().size(), request.crypto_algo(), std::move(response));
}

unsigned int ZarnDevNetwork::SendBody(unsigned int cmdid, const char* cgi, const char* body,
                                      std::size_t body_length, unsigned int crypto_algo,
                                      zarn_common::ResponseFunction response) {
  // A refused body returns 0 before anything is sent, and the response function is destroyed
  // without being called.
  if (!BodyFits(body_length, cmdid)) return 0;
  return SendRequest(zarn_common::make_request_info(cmdid, cgi, body, body_length, 0, crypto_algo),
                     std::move(response));
}
