// Application configuration file.
