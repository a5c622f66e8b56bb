#pragma once
// The link handle of the link library, as the front end passes it around.
class TSLink;
typedef TSLink* TSLINK;
