// OamRefresh: hands the OAM link-fault settings of config/OAM.ini to the
// running collector service as a PATCH of the model OAMConfig, and prints one
// line for the administrator.
//   127  OAM.ini missing
//   1    OAM.ini unreadable or not JSON
//   2    the settings fail the check
//   3    the collector service's reply is not an object
//   0    the request went out (the printed line says how it ended)
#pragma once

namespace kelo::OamRefresh {

int main();

}  // namespace kelo::OamRefresh
