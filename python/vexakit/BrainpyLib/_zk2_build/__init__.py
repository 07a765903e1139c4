"""The zk2 build's jobs beside `zk2_spiking`, which gives their public names: the hardware
configuration and the stage timer (`config`), what a build checks and makes before it
writes (`checks`), and the build log and run description it closes with (`run_files`)."""
