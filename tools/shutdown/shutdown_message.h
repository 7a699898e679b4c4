// The XML message that asks the Orvo service to shut down.
#pragma once

// One empty element, no XML declaration, 98 bytes. The datagram carries exactly these bytes;
// the stream copy adds one "\n".
#define ORVO_SHUTDOWN_MESSAGE                                                               \
    "<shutdownOrvo class=\"marbeloquint.orvo.deviceapi.xml.messages.ShutdownOrvoMessage\" " \
    "serviceid=\"0\"/>"

static_assert(sizeof(ORVO_SHUTDOWN_MESSAGE) - 1 == 98, "the shutdown message is 98 bytes");
