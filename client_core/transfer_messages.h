// Texts both transfer directions show.
#pragma once

constexpr char CANCELLED_EXCESSIVE_ERRORS[] = "\r\n<< Cancelled due to excessive errors >>\r\n";
constexpr char HOST_CANCELLED[] = "\r\n<< HOST CANCELLED! >>\r\n";
constexpr char NAME_TOO_LONG_FORMAT[] = "\r\n<< File name of %u characters is too long (at most %u) >>\r\n";
