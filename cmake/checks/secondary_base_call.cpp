// Configure-time check: exits 0 when calls through a secondary interface base
// reach the right object at the optimisation level it was compiled with.
#include "SecondaryBaseCall.h"

int main()
{
    return build_check::RunSecondaryBaseCall() == 0 ? 0 : 1;
}
