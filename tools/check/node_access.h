// The device node of a USB device as this user meets it: its owner, mode and ACL.
#pragma once

#include <string>

#include "check_report.h"

namespace norvek::check {

// The node's path for a bus number and address: "/dev/bus/usb/BBB/DDD".
std::string deviceNodePath(uint8_t bus, uint8_t address);

// Fills in what stat and the access ACL say of node.path (found, owner, group, mode, acl).
void describeNode(NodeAccess& node);

// "crw-rw-r--" of a mode (the file type is always shown as a character device).
std::string modeText(unsigned mode);

// The name of the user this program runs as.
std::string userName();

}  // namespace norvek::check
