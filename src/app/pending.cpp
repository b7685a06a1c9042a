// Submissions that could not be made, kept for later runs.
