"""S3 object storage and snapshot datasets."""
