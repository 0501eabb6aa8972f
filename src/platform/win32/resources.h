// Resource ids of the module (module.rc).
#pragma once

#define kNotificationDialog 101
#define kNotificationRefreshButton 1000
