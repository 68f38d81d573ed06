// Table descriptions shared by more than one SQLite store: the embedded
// resume records and the uploaded-part table.
#pragma once

#include "internal/pkg/sync/db/sqlite_orm.h"
#include "internal/pkg/sync/records.h"

namespace orvane::sync::db {

// The columns of an embedded Upload, at the level of the record holding it.
template <typename T>
void addUploadColumns(Table<T>& t, Upload T::*u) {
  t.Col("Hash", u, &Upload::Hash)
      .Col("S3UploadId", u, &Upload::S3UploadId)
      .Col("Endpoint", u, &Upload::Endpoint)
      .Col("S3Bucket", u, &Upload::S3Bucket)
      .Col("ObjectKey", u, &Upload::ObjectKey)
      .Col("FileSize", u, &Upload::FileSize)
      .Col("FinishSize", u, &Upload::FinishSize)
      .Col("CreatedAt", u, &Upload::CreatedAt)
      .Col("UpdatedAt", u, &Upload::UpdatedAt);
}

template <typename T>
void addDownloadColumns(Table<T>& t, Download T::*d) {
  t.Col("Hash", d, &Download::Hash)
      .Col("FileSize", d, &Download::FileSize)
      .Col("FinishSize", d, &Download::FinishSize)
      .Col("CreatedAt", d, &Download::CreatedAt)
      .Col("UpdatedAt", d, &Download::UpdatedAt);
}

// "s3etag": one row per uploaded part, no key.
const Table<S3etag>& s3etagTable();

}  // namespace orvane::sync::db
