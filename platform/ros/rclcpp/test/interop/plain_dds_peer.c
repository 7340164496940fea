/* A plain Cyclone DDS program with an idlc-generated std_msgs String type:
 *   plain_dds_peer sub <dds topic> <count> <timeout ms>   prints "got <data>"
 *   plain_dds_peer pub <dds topic> <text> <count> <timeout ms>
 * Joins the domain of ROS_DOMAIN_ID on loopback only. Reliable and transient
 * local: a sample written before the other side has matched it is still
 * delivered, so neither side depends on how fast discovery is. The
 * publisher keeps its writer until the reader leaves or the time is up. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dds/dds.h"
#include "dds_string.h"
#include "rclcpp/detail/loopback_domain.h"

int main(int argc, char ** argv)
{
  if (argc < 5) { return 2; }
  const char * env = getenv("ROS_DOMAIN_ID");
  const dds_domainid_t domain = env ? (dds_domainid_t)atoi(env) : 0;
  const dds_entity_t d = dds_create_domain(domain, RCLCPP_LOOPBACK_DOMAIN_CONFIG);
  const dds_entity_t participant = dds_create_participant(domain, NULL, NULL);
  if (participant < 0) { return 3; }
  const dds_entity_t topic =
    dds_create_topic(participant, &std_msgs_msg_dds__String__desc, argv[2], NULL, NULL);
  dds_qos_t * qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 10);
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  int rc = 1;
  if (strcmp(argv[1], "sub") == 0) {
    const int count = atoi(argv[3]);
    const dds_time_t end = dds_time() + DDS_MSECS(atoi(argv[4]));
    const dds_entity_t reader = dds_create_reader(participant, topic, qos, NULL);
    printf("ready\n");
    fflush(stdout);
    int got = 0;
    while (got < count && dds_time() < end) {
      void * samples[1] = {NULL};
      dds_sample_info_t info[1];
      const int n = dds_take(reader, samples, info, 1, 1);
      if (n > 0) {
        if (info[0].valid_data) {
          const std_msgs_msg_dds__String_ * s = samples[0];
          printf("got %s\n", s->data);
          fflush(stdout);
          got++;
        }
        dds_return_loan(reader, samples, n);
      } else {
        dds_sleepfor(DDS_MSECS(5));
      }
    }
    rc = got >= count ? 0 : 1;
  } else if (strcmp(argv[1], "pub") == 0 && argc >= 6) {
    const int count = atoi(argv[4]);
    const dds_time_t end = dds_time() + DDS_MSECS(atoi(argv[5]));
    const dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
    dds_publication_matched_status_t st;
    do {
      dds_get_publication_matched_status(writer, &st);
      if (st.current_count > 0) { break; }
      dds_sleepfor(DDS_MSECS(10));
    } while (dds_time() < end);
    const int matched = st.current_count > 0;
    std_msgs_msg_dds__String_ s;
    s.data = argv[3];
    for (int i = 0; i < count && matched; i++) { dds_write(writer, &s); }
    printf("published\n");
    fflush(stdout);
    while (matched && dds_time() < end) {
      dds_get_publication_matched_status(writer, &st);
      if (st.current_count == 0) { break; }
      dds_sleepfor(DDS_MSECS(10));
    }
    rc = matched ? 0 : 1;
  }
  dds_delete_qos(qos);
  dds_delete(participant);
  if (d > 0) { dds_delete(d); }
  return rc;
}
