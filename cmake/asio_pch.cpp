// The one translation unit of vantrel_asio_pch: the target exists to build the
// shared Asio precompiled header, which every Asio-using target reuses.
