// tavimo-pavisto: the product, on the Linux platform.

#include "app/helper_main.h"
#include "platform/linux/linux_platform.h"

int main() { pavisto::runHelper(pavisto::platform::chooseLinuxPlatform); }
