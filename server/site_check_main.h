#pragma once
// zarvo --check: the site check of the folder zarvo would start in, run on a PC booted without
// the resident driver (the check opens no connection), its report on standard output.

// The exit code: 0 when nothing was found, 1 otherwise.
int run_site_check();
