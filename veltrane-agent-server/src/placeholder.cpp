namespace veltrane_agent_server {}
