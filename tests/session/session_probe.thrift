// A small service whose handlers report what the client manager holds for the calling
// connection; the session tests serve it from a real thread-pool server.
namespace cpp kwmtest

service SessionProbe {
  // Records a login of `user` with client id `clientId` in the connection's context.
  void Login(1: string user, 2: string clientId),
  // "<user> <client id> <peer> <thread>" of the connection's context and the serving thread
  // (user "-" when none).
  string WhoAmI(),
  // Gives the connection a unary queue and a channel to `target` filed under "probe".
  bool Connect(1: string target),
}
