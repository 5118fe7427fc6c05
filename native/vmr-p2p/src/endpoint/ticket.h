// Tickets: how one daemon tells another where to reach it. A ticket is the
// unpadded base64url of the endpoint address's compact JSON ({"id":..,
// "addrs":[..]}); build_endpoint_info makes the JSON description of this
// endpoint that the `ready` event and the ticket and status commands show.
#pragma once

#include <string>
#include <string_view>

#include "endpoint/endpoint.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"
#include "vmr/identity/endpoint_addr.h"

namespace vmr::p2p {

std::string encode_ticket(const identity::EndpointAddress& addr);
// Strict: "<fault> at <position>" for bad base64url, else the JSON reader's
// message. Never a partial address.
Result<identity::EndpointAddress> decode_ticket(std::string_view text);

// {"endpoint_id","ip_addrs","relay_urls","ticket"} of the address.
Json build_endpoint_info(const identity::EndpointAddress& addr);

}  // namespace vmr::p2p
