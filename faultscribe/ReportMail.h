#pragma once
// The report dialog's "Yes": a mail to support with the report as its body,
// handed to the desktop's mail program as a mailto: link.

// Opens "mailto:<support>?subject=crash%20report&body=" and the
// percent-encoded report, cut so that the link and its NUL stay within
// 8192 bytes.
void SendReportByMail(const char* report, int length);
