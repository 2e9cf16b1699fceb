"""Records, enumerations, stores and helpers of the framework."""
