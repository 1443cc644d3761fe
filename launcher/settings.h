// The build settings of a launcher, linked in from its generated payload object.
#pragma once

extern "C" {
// The directory template, e.g. "{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}".
extern const wchar_t vespra_directory_template[];
// The values of {COMPANY}, {PRODUCT} and of the three version placeholders;
// the same texts as the executable's version block.
extern const wchar_t vespra_company_name[];
extern const wchar_t vespra_product_name[];
extern const wchar_t vespra_version_text[];
}
